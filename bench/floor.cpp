// The floor that lock.exe and lockw.exe are measured against: the least a
// program can be that locks the workstation through an import resolved at
// load time. No C runtime and no start-up code: its entry point makes the
// call and exits.

#include <windows.h>

extern "C" void WINAPI FloorEntry()
{
    LockWorkStation();
    ExitProcess(0);
}
