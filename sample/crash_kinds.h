#pragma once
// The crash kinds a Windows client really dies of, and the circumstances
// around a crash (a busy main thread, several threads crashing at once, a
// fault inside the hand-over), for the hand-over library's tests.
#include <windows.h>

#include <string>

#include "nimbrel_handover.h"

namespace sample {

// The exit code of the --crash=exit-thread kind, which ends the thread
// without a crash.
constexpr DWORD kExitThreadCode = 42;

// Remembers a crash kind by its --crash= name; false for an unknown name.
bool SelectCrash(const std::wstring& name);
// Crashes the selected way; returns only for a kind that failed to crash.
void CrashSelected();

// Takes the options of this file: --busy-main, --crashers=N,
// --fault-in-handover, --handover-delay-ms=N (the hand-over thread holds
// a created Faultpost that long before it lets it run), --stamp=path, --paint-stack, --set-extra-info=text
// (changed through SetCrashText right before the crash), --replace-filter
// (another filter replaces the library's, exiting with 77), --rearm
// (RearmCrashHandler after that). False when `argument`
// is none of them.
bool TakeScenarioOption(const std::wstring& argument, nimbrel::HandoverConfig& handover);

// Called right before the crash: changes the extra info, replaces and
// re-arms the filter, paints the stack below and writes the time stamp,
// when asked to.
void BeforeCrash();

// Runs `crash` on the asked number of worker threads, started together,
// while the main thread waits or (--busy-main) hammers the heaps.
void RunCrashingWorkers(LPTHREAD_START_ROUTINE crash, void* parameter);

}  // namespace sample
