#include "nimbrel_handover.h"

#include <cxxabi.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <exception>

#include "base/scoped_handle.h"
#include "base/thread_snapshot.h"
#include "crash_text.h"
#include "intake/exception_context.h"

namespace nimbrel {

namespace {
using KernelHandle = fp::ScopedHandle;

// The texts of the record, in the order of CrashText.
struct Texts {
  CrashTextSlots<1024> infoLine;
  CrashTextSlots<1024> statisticsText;
  CrashTextSlots<1024> extraInfo;
  CrashTextSlots<260> logTail;
  CrashTextSlots<260> dumpFile;
  CrashTextSlots<260> logFile;
};

// Everything the crash path touches lives here, prepared at install time,
// in static storage: no heap that a crash may have damaged, no allocation.
struct State {
  std::atomic<bool> installed{false};
  TExceptionContext* record = nullptr;  // the mapped block, for the process's lifetime
  HANDLE mapping = nullptr;
  wchar_t faultpostPath[MAX_PATH + 1] = {};
  wchar_t commandLine[32768] = {};
  DWORD mainThreadId = 0;
  HANDLE mainThread = nullptr;  // opened at install: no OpenThread after a crash
  DWORD handoverThreadId = 0;
  HANDLE crashed = nullptr;   // set by the crashing thread: hand over now
  HANDLE started = nullptr;   // set by the hand-over thread: Faultpost runs
  HANDLE finished = nullptr;  // set by the hand-over thread: done, end the process
  DWORD waitMilliseconds = 0;
  DWORD startMilliseconds = 0;
  bool faultInsideHandover = false;
  DWORD handoverDelayMilliseconds = 0;

  SRWLOCK textWriters = SRWLOCK_INIT;  // taken by SetCrashText only, never after a crash
  Texts texts;

  // The crash being handed over. `owner` is claimed once, by the first
  // thread that crashes; everything else in this block is written by that
  // thread before it sets `crashed`.
  std::atomic<DWORD> owner{0};
  std::atomic<DWORD> firstCode{0};
  EXCEPTION_POINTERS* pointers = nullptr;
  // Storage for the kinds that are not exceptions (terminate, abort, ...).
  EXCEPTION_RECORD syntheticRecord = {};
  CONTEXT syntheticContext = {};
  EXCEPTION_POINTERS syntheticPointers = {};
  // Faultpost is created suspended and let run once the record is final.
  // Whichever comes first decides: the hand-over thread letting it run, or
  // the process giving up on the hand-over (a second crash, a start that
  // takes too long), which must not leave a suspended Faultpost behind.
  std::atomic<HANDLE> faultpostProcess{nullptr};
  enum : int { kPending, kLetRun, kAbandoned };
  std::atomic<int> faultpostFate{kPending};
};
State g_state;

DWORD AddMilliseconds(DWORD a, DWORD b) {
  return a == INFINITE || b == INFINITE || a > INFINITE - 1 - b ? INFINITE : a + b;
}

[[noreturn]] void EndProcess(DWORD code) {
  ::TerminateProcess(::GetCurrentProcess(), code);
  for (;;) ::Sleep(INFINITE);
}

// Ends the process without the hand-over, taking along a Faultpost that
// was created but not let run yet: it would wait suspended for ever. When
// the hand-over thread has not published it yet, that thread ends it
// itself, unless this process ends first.
[[noreturn]] void AbandonHandover(DWORD code) {
  int pending = State::kPending;
  if (g_state.faultpostFate.compare_exchange_strong(pending, State::kAbandoned)) {
    if (HANDLE process = g_state.faultpostProcess.load()) ::TerminateProcess(process, 1);
  }
  EndProcess(code);
}

// A crash while one is handed over. The thread that crashed first, or the
// hand-over thread, faulting again would wait for itself: it ends the
// process at once with the first code. Any other thread waits for the
// first hand-over, which ends the process.
[[noreturn]] void SecondCrash() {
  const DWORD self = ::GetCurrentThreadId();
  if (self != g_state.owner.load() && self != g_state.handoverThreadId) {
    ::WaitForSingleObject(g_state.finished, AddMilliseconds(g_state.startMilliseconds, g_state.waitMilliseconds));
  }
  AbandonHandover(g_state.firstCode.load());
}

// Claims the hand-over for this thread; a second crash never returns.
void Claim(DWORD code) {
  DWORD expected = 0;
  if (!g_state.owner.compare_exchange_strong(expected, ::GetCurrentThreadId())) SecondCrash();
  g_state.firstCode.store(code);
}

// The crashing thread's part: wake the hand-over thread and wait for it.
// Kept small in stack and free of locks; a stack overflow runs it on what
// is left of the stack.
[[noreturn]] void HandOverAndEnd(EXCEPTION_POINTERS* pointers) {
  g_state.pointers = pointers;
  const DWORD code = g_state.firstCode.load();
  ::SetEvent(g_state.crashed);
  HANDLE progress[2] = {g_state.started, g_state.finished};
  const DWORD woke = ::WaitForMultipleObjects(2, progress, FALSE, g_state.startMilliseconds);
  // Faultpost runs: the hand-over thread bounds its own wait for it; the
  // margin only guards against that thread being stuck.
  if (woke == WAIT_OBJECT_0) ::WaitForSingleObject(g_state.finished, AddMilliseconds(g_state.waitMilliseconds, 5000));
  if (woke != WAIT_OBJECT_0 && woke != WAIT_OBJECT_0 + 1) AbandonHandover(code);
  EndProcess(code);
}

// The context of the function that called the reporting entry that calls
// this, so a synthetic report shows the client's code where it happened.
__attribute__((noinline)) void CaptureCallerContext(CONTEXT* context) {
  ::RtlCaptureContext(context);
#ifdef _WIN64
  // Out of this function, then out of the reporting entry.
  for (int frame = 0; frame < 2; ++frame) {
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context->Rip, &imageBase, nullptr);
    if (function == nullptr) {  // a leaf: the return address is on top
      context->Rip = *reinterpret_cast<DWORD64*>(context->Rsp);
      context->Rsp += 8;
      continue;
    }
    PVOID handlerData = nullptr;
    DWORD64 establisher = 0;
    ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context->Rip, function, context, &handlerData, &establisher,
                       nullptr);
  }
#endif
}

// Reports a kind that is not an exception. `context` was captured by the
// caller (after it claimed the hand-over, into the claimed storage).
[[noreturn]] void HandOverSynthetic(DWORD code, const void* address) {
  EXCEPTION_RECORD& record = g_state.syntheticRecord;
  record.ExceptionCode = code;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = const_cast<void*>(address);
  g_state.syntheticPointers.ExceptionRecord = &record;
  g_state.syntheticPointers.ContextRecord = &g_state.syntheticContext;
  HandOverAndEnd(&g_state.syntheticPointers);
}

const void* ContextAddress(const CONTEXT& context) {
#ifdef _WIN64
  return reinterpret_cast<const void*>(context.Rip);
#else
  return reinterpret_cast<const void*>(context.Eip);
#endif
}

// One synthetic kind: claim, capture the caller's context, hand over.
#define NIMBREL_REPORT_SYNTHETIC(code)                                 \
  do {                                                                 \
    if (!g_state.installed.load()) EndProcess(code);                   \
    Claim(code);                                                       \
    CaptureCallerContext(&g_state.syntheticContext);                   \
    HandOverSynthetic(code, ContextAddress(g_state.syntheticContext)); \
  } while (false)

bool IsGccUnwindCode(DWORD code) {
  // libgcc raises these to unwind C++ exceptions; one that reaches the top
  // must be continued so the C++ runtime can call std::terminate.
  return code == 0x20474343 || code == 0x21474343 || code == 0x22474343;
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (IsGccUnwindCode(code) && (pointers->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0)
    return EXCEPTION_CONTINUE_EXECUTION;
  Claim(code);
  HandOverAndEnd(pointers);
}

[[noreturn]] __attribute__((noinline)) void OnTerminate() {
  // An uncaught exception reaches here with that exception current.
  if (abi::__cxa_current_exception_type() != nullptr) NIMBREL_REPORT_SYNTHETIC(kUncaughtCppExceptionCode);
  NIMBREL_REPORT_SYNTHETIC(kTerminateCode);
}

__attribute__((noinline)) void OnAbortSignal(int) { NIMBREL_REPORT_SYNTHETIC(kAbortCode); }

__attribute__((noinline)) void OnInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                                  uintptr_t) {
  NIMBREL_REPORT_SYNTHETIC(kInvalidParameterCode);
}

// --- the hand-over thread --------------------------------------------------

void CaptureMainThread(TExceptionContext& record, const CONTEXT& crashed) {
  record.MainThreadId = g_state.mainThreadId;
  if (record.MainThreadId == record.ThreadId || g_state.mainThread == nullptr) {
    record.MainThreadContext = crashed;
    return;
  }
  // Left suspended on purpose: its stack must not change while Faultpost
  // walks it; the process ends after the hand-over anyway.
  if (::SuspendThread(g_state.mainThread) != static_cast<DWORD>(-1)) {
    record.MainThreadContext.ContextFlags = CONTEXT_FULL;
    ::GetThreadContext(g_state.mainThread, &record.MainThreadContext);
  }
}

void FillRecord(TExceptionContext& record) {
  const EXCEPTION_POINTERS& pointers = *g_state.pointers;
  record.ExceptionPointers = reinterpret_cast<ULONG_PTR>(g_state.pointers);
  record.ExceptionCode = g_state.firstCode.load();
  record.ExceptionAddress = reinterpret_cast<ULONG_PTR>(pointers.ExceptionRecord->ExceptionAddress);
  record.ProcessId = ::GetCurrentProcessId();
  record.ThreadId = g_state.owner.load();
  record.ThreadContext = *pointers.ContextRecord;
  record.ExceptionRecord = *pointers.ExceptionRecord;
  if (g_state.faultInsideHandover) *static_cast<volatile int*>(nullptr) = 0;
  CaptureMainThread(record, *pointers.ContextRecord);
  g_state.texts.infoLine.Read(record.InfoLine);
  g_state.texts.statisticsText.Read(record.StatisticsText);
  g_state.texts.extraInfo.Read(record.ExtraInfo);
  g_state.texts.logTail.Read(record.LogTail);
  g_state.texts.dumpFile.Read(record.DumpFile);
  g_state.texts.logFile.Read(record.LogFile);
}

// True when no thread of this process is left but the calling one.
bool OnlyThreadLeft() {
  const DWORD process = ::GetCurrentProcessId(), self = ::GetCurrentThreadId();
  bool alone = true;
  const bool listed = fp::ForEachThread([&](const THREADENTRY32& entry) {
    alone = entry.th32OwnerProcessID != process || entry.th32ThreadID == self;
    return alone;
  });
  return listed && alone;
}

// Waits for a crash. This thread must not be what keeps a process alive:
// when the main thread is gone without handing over (it ended, or the
// system ended it because its exception could not be dispatched, as Wine
// does when the stack above a fault cannot be walked) and no other thread
// is left, the process ends as it would have without this thread, with
// the main thread's exit code.
void WaitForCrash() {
  HANDLE events[2] = {g_state.crashed, g_state.mainThread};
  const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (woke != WAIT_OBJECT_0 + 1) {
    if (woke != WAIT_OBJECT_0) ::WaitForSingleObject(g_state.crashed, INFINITE);
    return;
  }
  // Other threads may still run the client; a crash among them is handed
  // over at once, the last of them ending is seen within a second.
  for (;;) {
    DWORD exitCode = 0;
    if (OnlyThreadLeft() && ::GetExitCodeThread(g_state.mainThread, &exitCode)) EndProcess(exitCode);
    if (::WaitForSingleObject(g_state.crashed, 1000) == WAIT_OBJECT_0) return;
  }
}

DWORD WINAPI HandoverThread(LPVOID) {
  WaitForCrash();
  // Faultpost is created before the main thread is suspended: creating a
  // process allocates from the process heap, whose lock the main thread
  // may hold for a moment, and must never be holding while suspended. It
  // is created suspended and let run only once the record is final.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(g_state.faultpostPath, g_state.commandLine, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &process)) {
    ::SetEvent(g_state.finished);
    return 0;
  }
  g_state.faultpostProcess.store(process.hProcess);
  if (g_state.handoverDelayMilliseconds != 0) ::Sleep(g_state.handoverDelayMilliseconds);
  FillRecord(*g_state.record);
  int pending = State::kPending;
  if (!g_state.faultpostFate.compare_exchange_strong(pending, State::kLetRun)) {
    ::TerminateProcess(process.hProcess, 1);  // given up on before it was published
    return 0;
  }
  ::ResumeThread(process.hThread);
  ::SetEvent(g_state.started);
  ::WaitForSingleObject(process.hProcess, g_state.waitMilliseconds);
  ::SetEvent(g_state.finished);
  return 0;
}

// --- install ---------------------------------------------------------------

std::wstring ModulePath() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  return length > 0 && length <= MAX_PATH ? std::wstring(path, length) : std::wstring();
}

template <size_t N>
bool Fits(const std::wstring& text) {
  return text.size() < N;
}

HandoverResult CheckTexts(const HandoverConfig& config) {
  if (!Fits<1024>(config.infoLine) || !Fits<1024>(config.statisticsText) || !Fits<1024>(config.extraInfo) ||
      !Fits<260>(config.logTail) || !Fits<260>(config.dumpFile) || !Fits<260>(config.logFile))
    return HandoverResult::TextTooLong;
  return HandoverResult::Ok;
}

// Returns true when another unhandled-exception filter had replaced ours.
bool InstallHandlers() {
  const bool replaced = ::SetUnhandledExceptionFilter(CrashFilter) != CrashFilter;
  std::set_terminate(OnTerminate);
  // abort() in a windowed client would first show the runtime's message
  // box and wait for a click; the report takes the message's place.
  ::_set_error_mode(_OUT_TO_STDERR);
  ::signal(SIGABRT, OnAbortSignal);
  ::_set_invalid_parameter_handler(OnInvalidParameter);
  return replaced;
}

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
}  // namespace

HandoverResult InstallCrashHandler(const HandoverConfig& config) {
  static SRWLOCK installing = SRWLOCK_INIT;
  ::AcquireSRWLockExclusive(&installing);
  struct Release {
    ~Release() { ::ReleaseSRWLockExclusive(&installing); }
  } release;
  if (g_state.installed.load()) return HandoverResult::AlreadyInstalled;

  std::wstring faultpost = config.faultpostPath;
  std::wstring client = config.clientPath.empty() ? ModulePath() : config.clientPath;
  if (faultpost.empty()) {
    const std::wstring self = ModulePath();
    if (!self.empty()) faultpost = self.substr(0, self.rfind(L'\\') + 1) + L"Faultpost.exe";
  }
  const std::wstring block = config.blockName.empty() ? L"NimbrelCrash_" + std::to_wstring(::GetCurrentProcessId())
                                                      : config.blockName;
  std::wstring line;
  HandoverResult result = BuildFaultpostCommandLine(config, faultpost, block, client, line);
  if (result != HandoverResult::Ok) return result;
  if (faultpost.size() > MAX_PATH) return HandoverResult::TextTooLong;
  if ((result = CheckTexts(config)) != HandoverResult::Ok) return result;

  const DWORD mainThreadId = config.mainThreadId != 0 ? config.mainThreadId : ::GetCurrentThreadId();
  KernelHandle mainThread(::OpenThread(
      THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, mainThreadId));
  if (!mainThread) return HandoverResult::MainThreadNotFound;

  KernelHandle mapping(
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TExceptionContext), block.c_str()));
  if (!mapping) return HandoverResult::BlockNotCreated;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return HandoverResult::BlockInUse;
  fp::ScopedMappedView view(
      ::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(TExceptionContext)));
  if (!view) return HandoverResult::BlockNotCreated;

  KernelHandle crashed(NewEvent()), started(NewEvent()), finished(NewEvent());
  if (!crashed || !started || !finished) return HandoverResult::SystemRefused;

  line.copy(g_state.commandLine, line.size());
  g_state.commandLine[line.size()] = L'\0';
  faultpost.copy(g_state.faultpostPath, faultpost.size());
  g_state.faultpostPath[faultpost.size()] = L'\0';
  g_state.mainThreadId = mainThreadId;
  g_state.waitMilliseconds = config.waitMilliseconds;
  g_state.startMilliseconds = config.startMilliseconds;
  g_state.faultInsideHandover = config.testFaultInsideHandover;
  g_state.handoverDelayMilliseconds = config.testHandoverDelayMilliseconds;
  g_state.texts.infoLine.Write(config.infoLine.c_str());
  g_state.texts.statisticsText.Write(config.statisticsText.c_str());
  g_state.texts.extraInfo.Write(config.extraInfo.c_str());
  g_state.texts.logTail.Write(config.logTail.c_str());
  g_state.texts.dumpFile.Write(config.dumpFile.c_str());
  g_state.texts.logFile.Write(config.logFile.c_str());
  g_state.crashed = crashed.get();
  g_state.started = started.get();
  g_state.finished = finished.get();

  // Its own stack, so a crash that exhausted the crashing thread's stack
  // is still handed over.
  DWORD threadId = 0;
  KernelHandle thread(::CreateThread(nullptr, SIZE_T{256} * 1024, HandoverThread, nullptr,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, &threadId));
  if (!thread) {
    g_state.crashed = g_state.started = g_state.finished = nullptr;
    return HandoverResult::SystemRefused;
  }
  g_state.handoverThreadId = threadId;

  // From here on everything stays for the life of the process.
  g_state.record = static_cast<TExceptionContext*>(view.release());
  g_state.mapping = mapping.release();
  g_state.mainThread = mainThread.release();
  crashed.release();
  started.release();
  finished.release();
  thread.reset();
  g_state.installed.store(true);

  InstallHandlers();
  ReserveCrashStack();
  return HandoverResult::Ok;
}

bool RearmCrashHandler() {
  if (!g_state.installed.load()) return false;
  return InstallHandlers();
}

void ReserveCrashStack() {
  ULONG reserve = 32 * 1024;
  ::SetThreadStackGuarantee(&reserve);
}

TextResult SetCrashText(CrashText which, const wchar_t* text) {
  if (!g_state.installed.load()) return TextResult::NotInstalled;
  ::AcquireSRWLockExclusive(&g_state.textWriters);
  Texts& texts = g_state.texts;
  bool whole = true;
  switch (which) {
    case CrashText::InfoLine: whole = texts.infoLine.Write(text); break;
    case CrashText::StatisticsText: whole = texts.statisticsText.Write(text); break;
    case CrashText::ExtraInfo: whole = texts.extraInfo.Write(text); break;
    case CrashText::LogTail: whole = texts.logTail.Write(text); break;
    case CrashText::DumpFile: whole = texts.dumpFile.Write(text); break;
    case CrashText::LogFile: whole = texts.logFile.Write(text); break;
  }
  ::ReleaseSRWLockExclusive(&g_state.textWriters);
  return whole ? TextResult::Ok : TextResult::Truncated;
}

__attribute__((noinline)) void ReportCrashNow(DWORD code) { NIMBREL_REPORT_SYNTHETIC(code); }

}  // namespace nimbrel

// GCC's runtime calls this for a pure virtual call; defined here, it is
// linked in place of the runtime's own, which only calls std::terminate
// and so could not be told apart from it.
extern "C" __attribute__((noinline)) void __cxa_pure_virtual() {
  using namespace nimbrel;
  if (!g_state.installed.load()) std::terminate();
  NIMBREL_REPORT_SYNTHETIC(kPureVirtualCallCode);
}
