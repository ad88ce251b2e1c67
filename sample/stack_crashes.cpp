#include "stack_crashes.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace {

enum class Bounds { Kept, Wide, Above };

bool g_chosen = false;
int g_deepFrames = -1;
Bounds g_bounds = Bounds::Kept;
bool g_garbageRegisters = false;

// Garbage in every general register but the stack pointer; the thread
// spins on here (a main thread caught while a worker crashes) or calls
// a garbage address.
#ifdef _WIN64
#define SAMPLE_GARBAGE_REGISTERS          \
  "movabs $0xDEADBEEFDEADBEEF, %%rbp\n\t" \
  "movabs $0x0000DEAD00000000, %%rbx\n\t" \
  "mov %%rbx, %%rsi\n\t"                  \
  "mov %%rbx, %%rdi\n\t"                  \
  "movabs $0xFFFF8000DEAD0000, %%r12\n\t" \
  "mov %%r12, %%r13\n\t"                  \
  "mov %%r12, %%r14\n\t"                  \
  "mov %%r12, %%r15\n\t"
#define SAMPLE_GARBAGE_CLOBBERS "rax", "rbx", "rsi", "rdi", "r12", "r13", "r14", "r15", "memory"
#else
#define SAMPLE_GARBAGE_REGISTERS \
  "mov $0xDEADBEEF, %%ebp\n\t"   \
  "mov $0xDEAD0000, %%ebx\n\t"   \
  "mov %%ebx, %%esi\n\t"         \
  "mov %%ebx, %%edi\n\t"
#define SAMPLE_GARBAGE_CLOBBERS "eax", "ebx", "esi", "edi", "memory"
#endif

[[noreturn]] void SpinWithGarbageRegisters() {
  __asm__ volatile(SAMPLE_GARBAGE_REGISTERS "1:\n\tpause\n\tjmp 1b\n\t" ::: SAMPLE_GARBAGE_CLOBBERS);
  __builtin_unreachable();
}

// Calls a garbage address with garbage in every register but the stack
// pointer, as a call through a smashed function pointer does. The garbage
// is set inside this frame, whose prologue saved the caller's registers
// (the frame pointer among them, so this one must not use it): the stack
// above stays walkable, as it is after a real crash of this kind.
// Jumping instead leaves whatever happens to lie at the stack pointer as
// the only way back, and no dispatcher can find a handler from there.
__attribute__((noinline, optimize("omit-frame-pointer"))) void CallGarbageWithGarbageRegisters() {
#ifdef _WIN64
  __asm__ volatile(SAMPLE_GARBAGE_REGISTERS
                   "movabs $0x00000000DEAD0000, %%rax\n\t"
                   "call *%%rax\n\t" ::
                       : SAMPLE_GARBAGE_CLOBBERS, "rbp");
#else
  __asm__ volatile(SAMPLE_GARBAGE_REGISTERS
                   "mov $0xDEAD0000, %%eax\n\t"
                   "call *%%eax\n\t" ::
                       : SAMPLE_GARBAGE_CLOBBERS, "ebp");
#endif
}

__attribute__((noinline)) void deep_crash_bottom() {
  if (g_bounds != Bounds::Kept) {
    // The thread block is the client's own: the reporter must not trust it.
    auto* block = reinterpret_cast<NT_TIB*>(::NtCurrentTeb());
    if (g_bounds == Bounds::Wide) {
#ifdef _WIN64
      block->StackBase = reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x00007FFFFFFF0000ull));
#else
      block->StackBase = reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x7FFF0000u));
#endif
    } else {
      block->StackBase = static_cast<char*>(block->StackBase) + (16u << 20);
    }
    block->StackLimit = reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x10000u));
  }
  // A worker's garbage is the main thread's (see RunStackCrash).
  if (g_garbageRegisters && g_deepFrames < 0) CallGarbageWithGarbageRegisters();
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
    g_bounds = value == L"wide" ? Bounds::Wide : value == L"above" ? Bounds::Above : Bounds::Kept;
    valid = g_bounds != Bounds::Kept || value == L"kept";
  } else if (argument == L"--garbage-registers") {
    g_garbageRegisters = true;
  } else {
    return false;
  }
  g_chosen = g_chosen || valid;
  return true;
}

void RunStackCrash() {
  if (!g_chosen) return;
  if (g_deepFrames < 0) {
    deep_recursion_step(0);
    return;
  }
  // Generous for an unoptimised frame, so the recursion never reaches the
  // guard page before the crash it is meant to end in.
  const SIZE_T reserve = static_cast<SIZE_T>(g_deepFrames) * 512 + (1u << 20);
  HANDLE thread = ::CreateThread(nullptr, reserve, DeepThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) std::exit(4);
  // Jumping to garbage with a garbage frame pointer can keep Wine from
  // dispatching the worker's exception at all; the garbage goes into the
  // main thread's registers instead, which the crash log reads as well.
  if (g_garbageRegisters) SpinWithGarbageRegisters();
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
}
