// lock: asks the window system to lock this workstation, once, and ends.
//
// Silent with exit status 0 when the request is accepted. When it is refused,
// one line on standard error and exit status 1, so that a script can tell.
//
// The same source builds lock.exe, for the console, and lockw.exe, for the
// windows subsystem, which opens no console window; version.h names which.

#include <windows.h>

#include "version.h"

namespace {

// The one line this program ever writes, built in place: no C stdio, so that
// no formatting library ends up in the image.
class Line {
public:
    void Append(const WCHAR* text, DWORD count)
    {
        for (DWORD i = 0; i < count && length_ < kCapacity; ++i) {
            // A system message may span several lines; this report is one.
            const WCHAR c = text[i];
            text_[length_++] = (c == L'\r' || c == L'\n') ? L' ' : c;
        }
    }

    void Append(const WCHAR* text) { Append(text, lstrlenW(text)); }

    void AppendNumber(DWORD value)
    {
        WCHAR digits[10];
        DWORD count = 0;
        do {
            digits[count++] = static_cast<WCHAR>(L'0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count != 0 && length_ < kCapacity)
            text_[length_++] = digits[--count];
    }

    // Ends the line and writes it to the standard error handle, if there is
    // one: lockw.exe started from a shortcut or a scheduled task has none.
    void WriteToStandardError()
    {
        text_[length_++] = L'\r';
        text_[length_++] = L'\n';

        const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        if (error == nullptr || error == INVALID_HANDLE_VALUE)
            return;

        DWORD written;
        DWORD mode;
        // GetConsoleMode succeeds only on a console handle. A console takes
        // the text as it stands, whatever its code page.
        if (GetConsoleMode(error, &mode)) {
            WriteConsoleW(error, text_, length_, &written, nullptr);
            return;
        }

        // A file or pipe gets bytes, in the code page that whoever reads it
        // is most likely to use: the console's, or the ANSI one when this
        // process has no console (GetConsoleOutputCP then returns 0).
        UINT codePage = GetConsoleOutputCP();
        if (codePage == 0)
            codePage = CP_ACP;
        char bytes[sizeof text_ / sizeof text_[0] * 3];
        const int count = WideCharToMultiByte(codePage, 0, text_, length_,
                                              bytes, sizeof bytes, nullptr, nullptr);
        if (count > 0)
            WriteFile(error, bytes, count, &written, nullptr);
    }

private:
    static constexpr DWORD kCapacity = 1024;
    WCHAR text_[kCapacity + 2];  // room for the line break
    DWORD length_ = 0;
};

// The system's text for an error code, without the trailing line break and
// full stop that system messages carry. Returns the length, 0 when the system
// has no text; a nonzero result leaves a buffer for LocalFree in *text.
DWORD DescribeError(DWORD code, WCHAR** text)
{
    *text = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<WCHAR*>(text), 0, nullptr);
    if (length == 0)
        return 0;

    const auto trimSpace = [&] {
        while (length != 0 && (*text)[length - 1] <= L' ')
            --length;
    };
    trimSpace();
    if (length != 0 && (*text)[length - 1] == L'.')
        --length;
    trimSpace();
    return length;
}

void ReportRefusal(DWORD error)
{
    Line line;
    line.Append(L"" LOCK_PROGRAM_NAME ": could not lock the workstation");
    if (error != 0) {
        WCHAR* text;
        const DWORD length = DescribeError(error, &text);
        if (length != 0) {
            line.Append(L": ");
            line.Append(text, length);
        }
        LocalFree(text);
        line.Append(L" (error ");
        line.AppendNumber(error);
        line.Append(L")");
    }
    line.WriteToStandardError();
}

}  // namespace

int main()
{
    // LockWorkStation works asynchronously: nonzero means only that the
    // request was accepted, not that the workstation is or will be locked.
    // The call is meant for a process on the interactive desktop of a
    // logged-on user whose workstation is not locked yet; outside those
    // conditions it may fail, but it may also succeed and lock nothing.
    if (LockWorkStation())
        return 0;

    // Read the error before any other call can overwrite it.
    ReportRefusal(GetLastError());
    return 1;
}
