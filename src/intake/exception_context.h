/*
 * Fixes the byte layout of the crash record handed over in shared memory, for both 32- and 64-bit
 * builds. The explicit Reserved fields supply the padding that x64 alignment of ULONG_PTR and
 * CONTEXT would otherwise add silently, so every offset is spelled out in the struct itself. The
 * static_asserts pin each offset and the total size. Any change to the struct, or a platform
 * header with a different CONTEXT or EXCEPTION_RECORD size, therefore stops the build instead of
 * misreading the block.
 */
#pragma once
// The crash record the client hands over in named shared memory. Both sides
// must agree on every byte; docs/handover.md gives the layouts for clients
// written elsewhere.
#include <windows.h>

#include <cstddef>
#include <cstdint>

struct TExceptionContext {
  ULONG_PTR ExceptionPointers;  // EXCEPTION_POINTERS* in the crashed process, or 0
  DWORD ExceptionCode;          // 0 = no exception: nothing is reported
#ifdef _WIN64
  DWORD Reserved0;  // keeps ExceptionAddress on its natural 8-byte boundary
#endif
  ULONG_PTR ExceptionAddress;
  DWORD ProcessId;
  DWORD ThreadId;
  CONTEXT ThreadContext;  // the faulting thread
  DWORD MainThreadId;
#ifdef _WIN64
  DWORD Reserved1[3];  // the x64 CONTEXT is 16-byte aligned
#endif
  CONTEXT MainThreadContext;
  // The fixed wide buffers take 520 bytes for 260 characters and 2048 bytes for 1024.
  wchar_t DumpFile[260];  // empty = default minidump path
  wchar_t LogFile[260];   // empty = default crash log path
  wchar_t LogTail[260];
  wchar_t InfoLine[1024];
  wchar_t ExtraInfo[1024];
  wchar_t StatisticsText[1024];
  EXCEPTION_RECORD ExceptionRecord;
};

#ifdef _WIN64
static_assert(sizeof(CONTEXT) == 1232, "x64 CONTEXT");
static_assert(sizeof(EXCEPTION_RECORD) == 152, "x64 EXCEPTION_RECORD");
static_assert(offsetof(TExceptionContext, ExceptionPointers) == 0, "layout");
static_assert(offsetof(TExceptionContext, ExceptionCode) == 8, "layout");
static_assert(offsetof(TExceptionContext, ExceptionAddress) == 16, "layout");
static_assert(offsetof(TExceptionContext, ProcessId) == 24, "layout");
static_assert(offsetof(TExceptionContext, ThreadId) == 28, "layout");
static_assert(offsetof(TExceptionContext, ThreadContext) == 32, "layout");
// ThreadContext starts at 32 and its 1232 bytes end at 1264. MainThreadId's 4 bytes plus
// Reserved1's 12 then bring MainThreadContext to 1280.
static_assert(offsetof(TExceptionContext, MainThreadId) == 1264, "layout");
static_assert(offsetof(TExceptionContext, MainThreadContext) == 1280, "layout");
// 1280 + 1232 = 2512. Adding 520 per path buffer gives 3032, 3552 and 4072, and each 2048-byte
// text gives 6120, 8168 and 10216.
static_assert(offsetof(TExceptionContext, DumpFile) == 2512, "layout");
static_assert(offsetof(TExceptionContext, LogFile) == 3032, "layout");
static_assert(offsetof(TExceptionContext, LogTail) == 3552, "layout");
static_assert(offsetof(TExceptionContext, InfoLine) == 4072, "layout");
static_assert(offsetof(TExceptionContext, ExtraInfo) == 6120, "layout");
static_assert(offsetof(TExceptionContext, StatisticsText) == 8168, "layout");
static_assert(offsetof(TExceptionContext, ExceptionRecord) == 10216, "layout");
// 10216 plus the 152-byte record gives 10368, itself a multiple of 16.
static_assert(sizeof(TExceptionContext) == 10368, "x64 hand-over block size");
#else
static_assert(sizeof(CONTEXT) == 716, "x86 CONTEXT");
static_assert(sizeof(EXCEPTION_RECORD) == 80, "x86 EXCEPTION_RECORD");
static_assert(offsetof(TExceptionContext, ExceptionPointers) == 0, "layout");
static_assert(offsetof(TExceptionContext, ExceptionCode) == 4, "layout");
static_assert(offsetof(TExceptionContext, ExceptionAddress) == 8, "layout");
static_assert(offsetof(TExceptionContext, ProcessId) == 12, "layout");
static_assert(offsetof(TExceptionContext, ThreadId) == 16, "layout");
static_assert(offsetof(TExceptionContext, ThreadContext) == 20, "layout");
// No padding is needed on x86: 20 + 716 = 736, MainThreadId's 4 bytes reach 740, and 740 + 716 =
// 1456.
static_assert(offsetof(TExceptionContext, MainThreadId) == 736, "layout");
static_assert(offsetof(TExceptionContext, MainThreadContext) == 740, "layout");
static_assert(offsetof(TExceptionContext, DumpFile) == 1456, "layout");
static_assert(offsetof(TExceptionContext, LogFile) == 1976, "layout");
static_assert(offsetof(TExceptionContext, LogTail) == 2496, "layout");
static_assert(offsetof(TExceptionContext, InfoLine) == 3016, "layout");
static_assert(offsetof(TExceptionContext, ExtraInfo) == 5064, "layout");
static_assert(offsetof(TExceptionContext, StatisticsText) == 7112, "layout");
static_assert(offsetof(TExceptionContext, ExceptionRecord) == 9160, "layout");
// 9160 plus the 80-byte record gives 9240.
static_assert(sizeof(TExceptionContext) == 9240, "x86 hand-over block size");
#endif
