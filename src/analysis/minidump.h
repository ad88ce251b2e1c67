#pragma once
// Writes a dump file of the crashed process from outside, in the mode the
// caller chooses; naming, logging and ordering are the caller's.
#include <windows.h>

#include <cstdint>
#include <string>

constexpr DWORD kMiniDumpModeNormal = 0;      // MiniDumpNormal
constexpr DWORD kMiniDumpModeFullMemory = 2;  // MiniDumpWithFullMemory

// `clientPointers` 1: `exceptionPointers` is an EXCEPTION_POINTERS address
// in the crashed process; 0: in Faultpost's own memory. True when the dump
// was written. A file created before a later failure is left in place.
// A thread block whose stack bounds lie outside the allocation holding its
// thread's stack pointer is shown to the writer with that allocation's
// bounds, and given back its own right after.
bool WriteMiniDump(BYTE clientPointers, ULONG_PTR exceptionPointers, DWORD processId, DWORD threadId,
                   const std::wstring& path, DWORD mode);

// A thread block's StackBase (the top, exclusive) and StackLimit (the lowest).
struct StackBounds {
  uint64_t base = 0;
  uint64_t limit = 0;
};

// The bounds the dump writer may copy a stack between: each of `block`'s
// bounds that lies outside the allocation [allocationLow, allocationEnd]
// holding the thread's stack pointer is replaced by that allocation's edge.
// False, with `sane` equal to `block`, when nothing needs changing (or the
// allocation is unknown, an empty or inverted range).
bool BoundStackToAllocation(const StackBounds& block, uint64_t allocationLow, uint64_t allocationEnd,
                            StackBounds* sane);
