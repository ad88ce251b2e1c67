#include "stack_crashes.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace {

int g_deepFrames = -1;
bool g_wideBounds = false;
bool g_garbageRegisters = false;

__attribute__((noinline)) void deep_crash_bottom() {
  if (g_wideBounds) {
    // The thread block is the client's own: the reporter must not trust it.
    auto* block = reinterpret_cast<NT_TIB*>(::NtCurrentTeb());
#ifdef _WIN64
    block->StackBase = reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x00007FFFFFFF0000ull));
#else
    block->StackBase = reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x7FFF0000u));
#endif
    block->StackLimit = reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x10000u));
  }
  if (g_garbageRegisters) {
#ifdef _WIN64
    __asm__ volatile(
        "movabs $0xDEADBEEFDEADBEEF, %%rbp\n\t"
        "movabs $0x0000DEAD00000000, %%rbx\n\t"
        "mov %%rbx, %%rsi\n\t"
        "mov %%rbx, %%rdi\n\t"
        "movabs $0xFFFF8000DEAD0000, %%r12\n\t"
        "mov %%r12, %%r13\n\t"
        "mov %%r12, %%r14\n\t"
        "mov %%r12, %%r15\n\t"
        "movabs $0x00000000DEAD0000, %%rax\n\t"
        "jmp *%%rax\n\t" ::
            : "rax", "rbx", "rsi", "rdi", "r12", "r13", "r14", "r15", "memory");
#else
    __asm__ volatile(
        "mov $0xDEADBEEF, %%ebp\n\t"
        "mov $0xDEAD0000, %%ebx\n\t"
        "mov %%ebx, %%esi\n\t"
        "mov %%ebx, %%edi\n\t"
        "mov $0x0DEA0000, %%eax\n\t"
        "jmp *%%eax\n\t" ::
            : "eax", "ebx", "esi", "edi", "memory");
#endif
  }
  volatile int* target = nullptr;
  *target = 0x44454550;
}

// Not a tail call and not inlined, so each level leaves its own frame.
__attribute__((noinline)) int deep_recursion_step(int remaining) {
  volatile int marker = remaining;
  if (remaining <= 0) {
    deep_crash_bottom();
    return marker;
  }
  return deep_recursion_step(remaining - 1) + marker;
}

DWORD WINAPI DeepThread(LPVOID) {
  deep_recursion_step(g_deepFrames);
  return 0;
}

bool Take(const std::wstring& argument, const wchar_t* prefix, std::wstring& value) {
  const std::wstring text(prefix);
  if (argument.compare(0, text.size(), text) != 0) return false;
  value = argument.substr(text.size());
  return true;
}

}  // namespace

bool TakeStackCrashOption(const std::wstring& argument, bool& valid) {
  std::wstring value;
  valid = true;
  if (Take(argument, L"--deep=", value)) {
    g_deepFrames = _wtoi(value.c_str());
    valid = g_deepFrames >= 0;
  } else if (Take(argument, L"--stack-bounds=", value)) {
    g_wideBounds = value == L"wide";
    valid = g_wideBounds;
  } else if (argument == L"--garbage-registers") {
    g_garbageRegisters = true;
  } else {
    return false;
  }
  return true;
}

void RunStackCrash() {
  if (g_deepFrames < 0 && !g_wideBounds && !g_garbageRegisters) return;
  if (g_deepFrames < 0) {
    deep_recursion_step(0);
    return;
  }
  // Generous for an unoptimised frame, so the recursion never reaches the
  // guard page before the crash it is meant to end in.
  const SIZE_T reserve = static_cast<SIZE_T>(g_deepFrames) * 512 + (1u << 20);
  HANDLE thread = ::CreateThread(nullptr, reserve, DeepThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) std::exit(4);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
}
