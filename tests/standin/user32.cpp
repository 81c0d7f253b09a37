// A stand-in for the system's user32, for tests only. Placed beside lock.exe
// or lockw.exe, it takes the place of the window system's lock request and
// does what the test asks, through the environment of the process:
//
//   LOCK_STANDIN_CALLS   file to which each call appends one line
//   LOCK_STANDIN_RESULT  what the call returns: 0 refuses; anything else, or
//                        unset, accepts
//   LOCK_STANDIN_ERROR   last-error code that the call leaves behind, on
//                        either result (unset: 0)
//
// Like a system DLL it needs kernel32 alone: no C runtime of its own to load
// into every process that it serves.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// Reads a decimal environment value; fallback when unset or empty.
DWORD ReadNumber(const WCHAR* name, DWORD fallback)
{
    WCHAR text[16];
    const DWORD length = GetEnvironmentVariableW(name, text, 16);
    if (length == 0 || length >= 16)
        return fallback;
    DWORD value = 0;
    for (DWORD i = 0; i < length && text[i] >= L'0' && text[i] <= L'9'; ++i)
        value = value * 10 + (text[i] - L'0');
    return value;
}

void RecordCall()
{
    WCHAR path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"LOCK_STANDIN_CALLS", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return;
    const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    static const char kLine[] = "LockWorkStation\n";
    DWORD written;
    WriteFile(file, kLine, sizeof kLine - 1, &written, nullptr);
    CloseHandle(file);
}

}  // namespace

// Exported as LockWorkStation (see user32.def): under its own name it would
// clash with the declaration in the header, which imports it.
extern "C" BOOL WINAPI StandInLockWorkStation()
{
    RecordCall();
    const BOOL result = ReadNumber(L"LOCK_STANDIN_RESULT", 1) != 0;
    // Last, so that nothing above overwrites it.
    SetLastError(ReadNumber(L"LOCK_STANDIN_ERROR", 0));
    return result;
}

// The entry point, in place of the C runtime's: there is nothing to set up.
extern "C" BOOL WINAPI StandInEntry(HINSTANCE, DWORD, void*)
{
    return TRUE;
}
