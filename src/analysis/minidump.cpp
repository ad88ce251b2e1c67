#include "analysis/minidump.h"

#include <dbghelp.h>

#include <vector>

#include "analysis/remote_process.h"
#include "analysis/stack_walk.h"
#include "base/scoped_handle.h"
#include "base/thread_snapshot.h"

bool BoundStackToAllocation(const StackBounds& block, uint64_t allocationLow, uint64_t allocationEnd,
                            StackBounds* sane) {
  *sane = block;
  if (allocationEnd <= allocationLow) return false;
  auto inside = [&](uint64_t a) { return allocationLow <= a && a <= allocationEnd; };
  if (!inside(block.limit)) sane->limit = allocationLow;
  if (!inside(block.base)) sane->base = allocationEnd;
  return sane->base != block.base || sane->limit != block.limit;
}

namespace {

using Block = NativeWidth::ThreadBlock;
using Address = NativeWidth::Address;

// Where the two bounds lie in the thread block: right after ExceptionList,
// StackBase first.
constexpr size_t kBoundsOffset = sizeof(Address);
constexpr size_t kBoundsSize = 2 * sizeof(Address);
static_assert(sizeof(Block) == kBoundsOffset + kBoundsSize, "NT_TIB head");

bool WriteBounds(HANDLE process, uint64_t blockAddress, const StackBounds& bounds) {
  const Address values[2] = {static_cast<Address>(bounds.base), static_cast<Address>(bounds.limit)};
  SIZE_T written = 0;
  return ::WriteProcessMemory(process, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(blockAddress + kBoundsOffset)),
                              values, kBoundsSize, &written) &&
         written == kBoundsSize;
}

// The dump writer copies each stack from the stack pointer up to the thread
// block's StackBase: a block the crashed process corrupted (a StackBase near
// the top of the address space) would have it copy, or try to, for hours.
// Such blocks are bounded to their stack's allocation while the writer runs;
// the crashed process is frozen and dying, and gets its own values back
// before anything else (the crash log's walk) reads them.
class StackBoundsFix {
 public:
  explicit StackBoundsFix(HANDLE process) : m_process(process) {}
  StackBoundsFix(const StackBoundsFix&) = delete;
  StackBoundsFix& operator=(const StackBoundsFix&) = delete;
  ~StackBoundsFix() {
    for (const Changed& changed : m_changed) WriteBounds(m_process, changed.blockAddress, changed.original);
  }

  void Apply(DWORD processId) {
    fp::ForEachThread([&](const THREADENTRY32& entry) {
      if (entry.th32OwnerProcessID == processId) ApplyToThread(entry.th32ThreadID);
      return true;
    });
  }

 private:
  struct Changed {
    uint64_t blockAddress;
    StackBounds original;
  };

  void ApplyToThread(DWORD threadId) {
    fp::ScopedHandle thread(OpenRemoteThread(threadId));
    if (!thread) return;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    if (!::GetThreadContext(thread.get(), &context)) return;
#ifdef _WIN64
    const uint64_t sp = context.Rsp;
#else
    const uint64_t sp = context.Esp;
#endif
    uint64_t blockAddress = 0;
    if (!LocateThreadBlock(thread.get(), context, &blockAddress)) return;
    Win32RemoteMemory memory(m_process);
    Block block;
    if (!ReadRemote(memory, blockAddress, block)) return;
    uint64_t low = 0, end = 0;
    if (!AllocationExtent(memory, sp, &low, &end)) return;
    const StackBounds original{block.StackBase, block.StackLimit};
    StackBounds sane;
    if (!BoundStackToAllocation(original, low, end, &sane)) return;
    if (WriteBounds(m_process, blockAddress, sane)) m_changed.push_back({blockAddress, original});
  }

  HANDLE m_process;
  std::vector<Changed> m_changed;
};

}  // namespace

bool WriteMiniDump(BYTE clientPointers, ULONG_PTR exceptionPointers, DWORD processId, DWORD threadId,
                   const std::wstring& path, DWORD mode) {
  fp::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  fp::ScopedHandle process(OpenRemoteProcess(processId));
  if (!process) return false;

  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  exception.ThreadId = threadId;
  exception.ExceptionPointers = reinterpret_cast<PEXCEPTION_POINTERS>(exceptionPointers);
  exception.ClientPointers = clientPointers;
  BOOL written = FALSE;
  {
    StackBoundsFix bounds(process.get());
    bounds.Apply(processId);
    written = ::MiniDumpWriteDump(process.get(), processId, file.get(), static_cast<MINIDUMP_TYPE>(mode), &exception,
                                  nullptr, nullptr);
  }
  // The process handle goes before the file handle.
  process.reset();
  file.reset();
  return written == TRUE;
}
