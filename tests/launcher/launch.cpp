// A test tool: starts the program named by its first argument the way a
// shortcut, the Run box or Task Scheduler does, with no standard handles at
// all, waits for it, and ends with its exit status.
//
//   launch.exe PROGRAM
//
// Like the stand-in user32 it needs kernel32 alone.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// The command line less this program's own name, which may be quoted.
const WCHAR* ArgumentsOf(const WCHAR* line)
{
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"')
            ++line;
        if (*line == L'"')
            ++line;
    } else {
        while (*line > L' ')
            ++line;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    return line;
}

}  // namespace

extern "C" void WINAPI LaunchEntry()
{
    // CreateProcessW may write to the command line it is given.
    static WCHAR command[32768];
    lstrcpynW(command, ArgumentsOf(GetCommandLineW()), 32768);

    // Null standard handles, as a process that has none passes on. Nothing
    // is inherited, so the child cannot reach this process's own handles.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        ExitProcess(255);

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 255;
    GetExitCodeProcess(process.hProcess, &status);
    ExitProcess(status);
}
