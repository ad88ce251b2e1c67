// Started by a crashed client in Faultpost's place. Records what the client
// handed over and how, then exits at once, so a test can crash a client
// many times quickly:
//   probe-<pid>.txt beside itself with one "name=value" per line: the
//   record's code, thread ids and process id, the probe's start time
//   (QueryPerformanceCounter, comparable across processes), and how much of
//   the crashing thread's painted stack below the fault the client used.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "intake/exception_context.h"

namespace {
std::wstring Directory() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path);
  return text.substr(0, text.rfind(L'\\') + 1);
}

// The crashing client paints its stack below the fault with 0xA5 before it
// crashes (sample-client --paint-stack); the lowest byte that no longer
// holds the paint is the deepest the crashing thread reached afterwards.
long long StackUsed(DWORD processId, ULONG_PTR faultStack) {
  const size_t span = 160 * 1024;
  HANDLE process = ::OpenProcess(PROCESS_VM_READ, FALSE, processId);
  if (process == nullptr) return -1;
  std::vector<unsigned char> bytes(span);
  SIZE_T read = 0;
  const bool ok = ::ReadProcessMemory(process, reinterpret_cast<void*>(faultStack - span), bytes.data(), span, &read) &&
                  read == span;
  ::CloseHandle(process);
  if (!ok) return -1;
  for (size_t i = 0; i < span; ++i)
    if (bytes[i] != 0xA5) return static_cast<long long>(span - i);
  return 0;
}
}  // namespace

int wmain() {
  LARGE_INTEGER started;
  ::QueryPerformanceCounter(&started);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc < 2) return 1;
  const std::wstring block = argv[1];
  ::LocalFree(argv);

  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, block.c_str());
  const auto* record = mapping ? static_cast<const TExceptionContext*>(
                                     ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(TExceptionContext)))
                               : nullptr;
  const std::wstring out = Directory() + L"probe-" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
  FILE* file = _wfopen(out.c_str(), L"w");
  if (file == nullptr) return 2;
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  std::fprintf(file, "start_qpc=%s\nqpc_frequency=%s\n", std::to_string(started.QuadPart).c_str(),
               std::to_string(frequency.QuadPart).c_str());
  if (record != nullptr) {
#ifdef _WIN64
    const ULONG_PTR faultStack = record->ThreadContext.Rsp;
#else
    const ULONG_PTR faultStack = record->ThreadContext.Esp;
#endif
    std::fprintf(file, "code=0x%08lX\nprocess=%lu\nthread=%lu\nmain_thread=%lu\nstack_used=%s\n",
                 static_cast<unsigned long>(record->ExceptionCode), static_cast<unsigned long>(record->ProcessId),
                 static_cast<unsigned long>(record->ThreadId), static_cast<unsigned long>(record->MainThreadId),
                 std::to_string(StackUsed(record->ProcessId, faultStack)).c_str());
  } else {
    std::fprintf(file, "code=none\n");
  }
  std::fclose(file);
  if (record != nullptr) ::UnmapViewOfFile(record);
  if (mapping != nullptr) ::CloseHandle(mapping);

  return 0;
}
