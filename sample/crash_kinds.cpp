#include "crash_kinds.h"

#include <intrin.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace sample {

namespace {

volatile int g_zero = 0;

__attribute__((noinline)) int sample_crash_read_av() {
  volatile int* source = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x10));
  return *source;
}

__attribute__((noinline)) void sample_crash_write_av() {
  // An address no allocation can have: the top of user space.
  volatile int* target = reinterpret_cast<volatile int*>(~static_cast<uintptr_t>(0xFFFF));
  *target = 1;
}

__attribute__((noinline)) void sample_crash_exec_av() {
  // A page that may be written but not run: calling into it is refused.
  auto* page = static_cast<unsigned char*>(::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (page == nullptr) return;
  page[0] = 0xC3;  // ret
  reinterpret_cast<void (*)()>(page)();
}

__attribute__((noinline)) int sample_crash_divide() { return 7 / g_zero; }

__attribute__((noinline)) void sample_crash_illegal() { __builtin_trap(); }

__attribute__((noinline)) void sample_crash_breakpoint() { __debugbreak(); }

__attribute__((noinline)) void sample_crash_throw() { throw std::runtime_error("sample client gives up"); }

__attribute__((noinline)) void sample_crash_terminate() { std::terminate(); }

__attribute__((noinline)) void sample_crash_abort() { std::abort(); }

__attribute__((noinline)) void sample_crash_invalid_parameter() {
  // The CRT checks its arguments and calls the invalid-parameter handler.
  wchar_t* target = nullptr;
  ::wcscpy_s(target, 0, L"x");
  // Wine's msvcrt.dll checks but has no handler to call (it lacks
  // _set_invalid_parameter_handler, so mingw keeps the handler itself):
  // call it as the runtimes that have one do.
  if (_invalid_parameter_handler handler = ::_get_invalid_parameter_handler())
    handler(L"target", L"wcscpy_s", L"crash_kinds.cpp", __LINE__, 0);
}

struct sample_pure_base {
  sample_pure_base() { Start(); }
  virtual ~sample_pure_base() = default;
  virtual void Hook() = 0;
  // Called from the constructor, while the object is only the base.
  __attribute__((noinline)) void Start() { Hook(); }
};
struct sample_pure_derived : sample_pure_base {
  void Hook() override {}
};

__attribute__((noinline)) void sample_crash_pure_virtual() { sample_pure_derived object; }

// Each level keeps a page of its own on the stack until none is left.
__attribute__((noinline)) int sample_crash_stack_overflow(int depth) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  // Never true, but through a volatile read, so to the compiler the
  // recursion has a way out.
  if (page[0] != static_cast<char>(depth)) return 0;
  return sample_crash_stack_overflow(depth + 1) + page[0];
}

// Not a crash: the thread ends without handing over, as Wine ends a thread
// whose exception it cannot dispatch.
__attribute__((noinline)) void sample_exit_thread() { ::ExitThread(kExitThreadCode); }

__attribute__((noinline)) void sample_crash_report_now() { nimbrel::ReportCrashNow(nimbrel::kReportNowCode); }

struct Kind {
  const wchar_t* name;
  void (*crash)();
};

const Kind kKinds[] = {
    {L"read-av", [] { std::printf("%d\n", sample_crash_read_av()); }},
    {L"write-av", sample_crash_write_av},
    {L"exec-av", sample_crash_exec_av},
    {L"divide-by-zero", [] { std::printf("%d\n", sample_crash_divide()); }},
    {L"illegal-instruction", sample_crash_illegal},
    {L"breakpoint", sample_crash_breakpoint},
    {L"uncaught-exception", sample_crash_throw},
    {L"terminate", sample_crash_terminate},
    {L"abort", sample_crash_abort},
    {L"invalid-parameter", sample_crash_invalid_parameter},
    {L"pure-virtual", sample_crash_pure_virtual},
    {L"report-now", sample_crash_report_now},
    {L"exit-thread", sample_exit_thread},
    {L"stack-overflow", [] { std::printf("%d\n", sample_crash_stack_overflow(0)); }},
};

const Kind* g_selected = nullptr;
int g_crashers = 1;
bool g_busyMain = false;
bool g_paintStack = false;
HANDLE g_stamp = INVALID_HANDLE_VALUE;
std::wstring g_laterExtraInfo;
bool g_replaceFilter = false;
bool g_rearm = false;

// Another library's unhandled-exception filter, installed after ours.
constexpr UINT kForeignFilterExit = 77;
LONG WINAPI ForeignFilter(EXCEPTION_POINTERS*) {
  ::TerminateProcess(::GetCurrentProcess(), kForeignFilterExit);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Below the crash, so what the hand-over uses of the crashing thread's
// stack can be read afterwards as the part no longer painted.
constexpr size_t kPaintBytes = 192 * 1024;

__attribute__((noinline)) unsigned char PaintStack() {
  volatile unsigned char area[kPaintBytes];
  for (size_t i = 0; i < kPaintBytes; ++i) area[i] = 0xA5;
  return area[0];
}

struct Gate {
  HANDLE open = nullptr;
  LPTHREAD_START_ROUTINE crash = nullptr;
  void* parameter = nullptr;
};
Gate g_gate;

DWORD WINAPI GatedCrash(LPVOID) {
  ::WaitForSingleObject(g_gate.open, INFINITE);
  return g_gate.crash(g_gate.parameter);
}

// What a busy client's main thread does all the time: allocate and free
// on the process heap and the C runtime's heap, and build strings.
void HammerHeaps() {
  unsigned seed = ::GetCurrentThreadId();
  std::vector<void*> kept(256, nullptr);
  std::vector<void*> keptCrt(256, nullptr);
  for (unsigned n = 0;; ++n) {
    seed = seed * 1103515245u + 12345u;
    const size_t size = 16 + (seed >> 16) % 4096;
    const size_t slot = (seed >> 8) % kept.size();
    ::HeapFree(::GetProcessHeap(), 0, kept[slot]);
    kept[slot] = ::HeapAlloc(::GetProcessHeap(), 0, size);
    std::free(keptCrt[slot]);
    keptCrt[slot] = std::malloc(size);
    if (n % 16 == 0) {
      std::wstring text = L"status " + std::to_wstring(seed) + L" of " + std::to_wstring(size);
      text += text;
    }
  }
}

}  // namespace

bool SelectCrash(const std::wstring& name) {
  for (const Kind& kind : kKinds) {
    if (name == kind.name) {
      g_selected = &kind;
      return true;
    }
  }
  return false;
}

void CrashSelected() {
  if (g_selected != nullptr) g_selected->crash();
}

bool TakeScenarioOption(const std::wstring& argument, nimbrel::HandoverConfig& handover) {
  if (argument == L"--busy-main") {
    g_busyMain = true;
  } else if (argument.rfind(L"--crashers=", 0) == 0) {
    g_crashers = _wtoi(argument.c_str() + 11);
    if (g_crashers < 1 || g_crashers > 64) return false;
  } else if (argument == L"--fault-in-handover") {
    handover.testFaultInsideHandover = true;
  } else if (argument.rfind(L"--handover-delay-ms=", 0) == 0) {
    handover.testHandoverDelayMilliseconds = static_cast<DWORD>(_wtoi(argument.c_str() + 20));
  } else if (argument.rfind(L"--set-extra-info=", 0) == 0) {
    g_laterExtraInfo = argument.substr(17);
  } else if (argument == L"--replace-filter") {
    g_replaceFilter = true;
  } else if (argument == L"--rearm") {
    g_rearm = true;
  } else if (argument == L"--paint-stack") {
    g_paintStack = true;
  } else if (argument.rfind(L"--stamp=", 0) == 0) {
    g_stamp = ::CreateFileW(argument.c_str() + 8, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_stamp == INVALID_HANDLE_VALUE) return false;
  } else {
    return false;
  }
  return true;
}

void BeforeCrash() {
  if (!g_laterExtraInfo.empty()) nimbrel::SetCrashText(nimbrel::CrashText::ExtraInfo, g_laterExtraInfo.c_str());
  if (g_replaceFilter) ::SetUnhandledExceptionFilter(ForeignFilter);
  if (g_rearm && !nimbrel::RearmCrashHandler()) std::fprintf(stderr, "sample-client: the filter was not replaced\n");
  if (g_paintStack) PaintStack();
  if (g_stamp != INVALID_HANDLE_VALUE) {
    // The crash comes right after this write; its few microseconds count
    // towards the time measured from here to Faultpost's start.
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    const std::string text = std::to_string(now.QuadPart);
    DWORD written = 0;
    ::WriteFile(g_stamp, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

void RunCrashingWorkers(LPTHREAD_START_ROUTINE crash, void* parameter) {
  g_gate.open = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_gate.crash = crash;
  g_gate.parameter = parameter;
  std::vector<HANDLE> workers;
  for (int i = 0; i < g_crashers; ++i) workers.push_back(::CreateThread(nullptr, 0, GatedCrash, nullptr, 0, nullptr));
  ::SetEvent(g_gate.open);
  if (g_busyMain) HammerHeaps();
  ::WaitForMultipleObjects(static_cast<DWORD>(workers.size()), workers.data(), TRUE, INFINITE);
  for (HANDLE worker : workers) ::CloseHandle(worker);
  ::CloseHandle(g_gate.open);
}

}  // namespace sample
