#pragma once
// Crashes that test how far the reporter reads a stack: a recursion of
// thousands of frames on a thread with a stack large enough to hold it, a
// thread block whose stack bounds the client has overwritten, and
// registers holding garbage at the fault.
#include <string>

// True when `argument` was one of the options below (and was taken):
//   --deep=N              crash at the bottom of a recursion of N frames,
//                         on a thread whose stack holds them
//   --stack-bounds=wide   first overwrite the crashing thread's own stack
//                         bounds: a huge StackBase and a tiny StackLimit
//   --stack-bounds=above  the same with StackBase 16 MiB above the real one
//   --stack-bounds=kept   the same crash with the bounds left alone
//   --garbage-registers   crash by calling a garbage address with every
//                         general register but the stack pointer garbage;
//                         with --deep the main thread holds the garbage
//                         (spinning) while the worker crashes
bool TakeStackCrashOption(const std::wstring& argument, bool& valid);

// Runs the crash the options chose, if any; returns only when none was
// chosen.
void RunStackCrash();
