// The minidump writer on a parked copy of this program, with the exception
// taken from Faultpost's own memory, read back with dbghelp, and the two
// ways it fails. (The full-memory mode is checked end to end: it takes tens
// of seconds on a process of this size.)
#include <gtest/gtest.h>
#include <dbghelp.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "analysis/minidump.h"
#include "analysis/remote_process.h"
#include "analysis/stack_walk.h"
#include "base/scoped_handle.h"
#include "fixture_files.h"

namespace {

std::wstring ReadyEventName(DWORD processId) { return L"FaultpostMiniDumpChild_" + std::to_wstring(processId); }

// Run only as the child of the tests below: says it is past the loader,
// then waits to be dumped.
TEST(MiniDumpChild, DISABLED_Park) {
  fp::ScopedHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, ReadyEventName(::GetCurrentProcessId()).c_str()));
  if (ready) ::SetEvent(ready.get());
  ::Sleep(60000);
}

struct Child {
  PROCESS_INFORMATION process = {};
  bool Start() {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) +
                        L"\" --gtest_filter=MiniDumpChild.DISABLED_Park --gtest_also_run_disabled_tests";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (!::CreateProcessW(self, &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                          &process))
      return false;
    // Named after the child, made before it runs: it cannot miss it.
    fp::ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, ReadyEventName(process.dwProcessId).c_str()));
    ::ResumeThread(process.hThread);
    return ready && ::WaitForSingleObject(ready.get(), 60000) == WAIT_OBJECT_0;
  }
  void Stop() {
    if (process.hProcess == nullptr) return;
    ::TerminateProcess(process.hProcess, 0);
    ::WaitForSingleObject(process.hProcess, 10000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    process = {};
  }
  ~Child() { Stop(); }
};

// A dump file mapped for reading its streams.
class DumpFile {
 public:
  explicit DumpFile(const std::wstring& path) {
    m_file.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!m_file) return;
    m_size = ::GetFileSize(m_file.get(), nullptr);
    m_mapping.reset(::CreateFileMappingW(m_file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (m_mapping) m_view.reset(::MapViewOfFile(m_mapping.get(), FILE_MAP_READ, 0, 0, 0));
  }
  // A stream's fixed part copied out: the file aligns streams to 4 only.
  template <typename T>
  bool Copy(ULONG type, T& out) const {
    const void* stream = Stream<void>(type);
    if (stream == nullptr) return false;
    std::memcpy(&out, stream, sizeof out);
    return true;
  }
  template <typename T>
  const T* Stream(ULONG type) const {
    MINIDUMP_DIRECTORY* directory = nullptr;
    void* stream = nullptr;
    ULONG size = 0;
    if (!m_view || !::MiniDumpReadDumpStream(m_view.get(), type, &directory, &stream, &size)) return nullptr;
    return static_cast<const T*>(stream);
  }
  std::wstring Text(RVA rva) const {
    // A length in bytes, then the characters; read as bytes, as they lie.
    const BYTE* at = static_cast<const BYTE*>(m_view.get()) + rva;
    ULONG32 length = 0;
    std::memcpy(&length, at, sizeof length);
    std::wstring text(length / 2, L'\0');
    std::memcpy(&text[0], at + sizeof length, text.size() * sizeof(wchar_t));
    return text;
  }
  DWORD size() const { return m_size; }

 private:
  fp::ScopedFileHandle m_file;
  fp::ScopedHandle m_mapping;
  fp::ScopedMappedView m_view;
  DWORD m_size = 0;
};

bool ListsModule(const DumpFile& dump, const wchar_t* name) {
  ULONG32 count = 0;
  if (!dump.Copy(ModuleListStream, count)) return false;
  // The entries follow the count; copied out, as the file packs them to 4.
  const BYTE* entries = static_cast<const BYTE*>(dump.Stream<void>(ModuleListStream)) + sizeof count;
  for (ULONG32 i = 0; i < count; ++i) {
    MINIDUMP_MODULE module;
    std::memcpy(&module, entries + size_t{i} * sizeof module, sizeof module);
    const std::wstring path = dump.Text(module.ModuleNameRva);
    if (path.size() >= wcslen(name) && _wcsicmp(path.c_str() + path.size() - wcslen(name), name) == 0) return true;
  }
  return false;
}

TEST(MiniDump, ExceptionFromOwnCopies) {
  Child child;
  ASSERT_TRUE(child.Start());
  // The exception and the context live in our memory: flag 0.
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL;
  ::SuspendThread(child.process.hThread);
  ASSERT_TRUE(::GetThreadContext(child.process.hThread, &context));
  ::ResumeThread(child.process.hThread);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = 0xC0000094;
#ifdef _WIN64
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
#else
  record.ExceptionAddress = reinterpret_cast<void*>(context.Eip);
#endif
  EXCEPTION_POINTERS pointers = {&record, &context};

  TempDirectory directory;
  const std::wstring normal = directory.path() + L"Nimbrel.dmp";
  TouchFile(normal, std::string(3000000, 'x'));  // truncated, not kept
  ASSERT_TRUE(WriteMiniDump(0, reinterpret_cast<ULONG_PTR>(&pointers), child.process.dwProcessId,
                            child.process.dwThreadId, normal, kMiniDumpModeNormal));

  const DumpFile dump(normal);
  MINIDUMP_EXCEPTION_STREAM exception;
  ASSERT_TRUE(dump.Copy(ExceptionStream, exception));
  EXPECT_EQ(exception.ThreadId, child.process.dwThreadId);
  EXPECT_EQ(exception.ExceptionRecord.ExceptionCode, 0xC0000094u);
  EXPECT_TRUE(ListsModule(dump, L"analysis_tests.exe"));
  EXPECT_LT(dump.size(), 3000000u);
  EXPECT_EQ(dump.Stream<MINIDUMP_MEMORY64_LIST>(Memory64ListStream), nullptr) << "no full memory in mode 0";
}

TEST(MiniDump, MissingDirectoryFails) {
  TempDirectory directory;
  const std::wstring path = directory.path() + L"no\\such\\Nimbrel.dmp";
  EXPECT_FALSE(WriteMiniDump(0, 0, ::GetCurrentProcessId(), ::GetCurrentThreadId(), path, kMiniDumpModeNormal));
  EXPECT_FALSE(FileExists(path));
}

TEST(MiniDump, ExitedProcessLeavesAnEmptyFile) {
  Child child;
  ASSERT_TRUE(child.Start());
  const DWORD processId = child.process.dwProcessId, threadId = child.process.dwThreadId;
  child.Stop();
  TempDirectory directory;
  const std::wstring path = directory.path() + L"Nimbrel.dmp";
  EXPECT_FALSE(WriteMiniDump(0, 0, processId, threadId, path, kMiniDumpModeNormal));
  ASSERT_TRUE(FileExists(path));
  EXPECT_EQ(DumpFile(path).size(), 0u);
}

TEST(StackBoundsForTheDump, OnlyBoundsOutsideTheAllocationMove) {
  constexpr uint64_t kLow = 0x30000, kEnd = 0x130000;
  struct Case {
    const char* label;
    StackBounds block;
    uint64_t low, end;
    bool changed;
    StackBounds expected;
  };
  const Case cases[] = {
      {"sane", {0x130000, 0x12D000}, kLow, kEnd, false, {0x130000, 0x12D000}},
      {"the allocation's own edges", {kEnd, kLow}, kLow, kEnd, false, {kEnd, kLow}},
      {"base near the top of the address space, tiny limit",
       {0x00007FFFFFFF0000ull, 0x10000},
       kLow,
       kEnd,
       true,
       {kEnd, kLow}},
      {"base 16 MiB above the stack", {kEnd + (16u << 20), 0x12D000}, kLow, kEnd, true, {kEnd, 0x12D000}},
      {"limit below the allocation", {0x130000, 0x10000}, kLow, kEnd, true, {0x130000, kLow}},
      {"base below the allocation", {0x20000, 0x12D000}, kLow, kEnd, true, {kEnd, 0x12D000}},
      {"unknown allocation", {0x00007FFFFFFF0000ull, 0x10000}, kEnd, kEnd, false, {0x00007FFFFFFF0000ull, 0x10000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StackBounds sane;
    EXPECT_EQ(BoundStackToAllocation(c.block, c.low, c.end, &sane), c.changed);
    EXPECT_EQ(sane.base, c.expected.base);
    EXPECT_EQ(sane.limit, c.expected.limit);
  }
}

// The stack range the dump holds for one thread; false when it is not listed.
bool DumpedStack(const DumpFile& dump, DWORD threadId, uint64_t* start, uint64_t* end) {
  ULONG32 count = 0;
  if (!dump.Copy(ThreadListStream, count)) return false;
  const BYTE* entries = static_cast<const BYTE*>(dump.Stream<void>(ThreadListStream)) + sizeof count;
  for (ULONG32 i = 0; i < count; ++i) {
    MINIDUMP_THREAD thread;
    std::memcpy(&thread, entries + size_t{i} * sizeof thread, sizeof thread);
    if (thread.ThreadId != threadId) continue;
    *start = thread.Stack.StartOfMemoryRange;
    *end = *start + thread.Stack.Memory.DataSize;
    return true;
  }
  return false;
}

// The child's main thread block overwritten as a crashing client may leave
// it: the dump is written at once with the stack within its allocation, and
// the block holds the overwritten values again afterwards. A sane block is
// dumped up to its own StackBase.
TEST(MiniDump, CorruptedThreadBlockIsDumpedWithinTheStack) {
  struct Case {
    const char* label;
    bool corrupt;
  };
  for (const Case c : {Case{"sane", false}, Case{"corrupted", true}}) {
    SCOPED_TRACE(c.label);
    Child child;
    ASSERT_TRUE(child.Start());
    ::SuspendThread(child.process.hThread);
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    ASSERT_TRUE(::GetThreadContext(child.process.hThread, &context));
    uint64_t blockAddress = 0;
    ASSERT_TRUE(LocateThreadBlock(child.process.hThread, context, &blockAddress));
    Win32RemoteMemory memory(child.process.hProcess);
    NativeWidth::ThreadBlock block;
    ASSERT_TRUE(ReadRemote(memory, blockAddress, block));
#ifdef _WIN64
    const uint64_t sp = context.Rsp;
    block.StackBase = 0x00007FFFFFFF0000ull;
#else
    const uint64_t sp = context.Esp;
    block.StackBase = 0x7FFF0000u;
#endif
    block.StackLimit = 0x10000;
    uint64_t low = 0, end = 0;
    ASSERT_TRUE(AllocationExtent(memory, sp, &low, &end));
    if (c.corrupt) {
      SIZE_T written = 0;
      ASSERT_TRUE(::WriteProcessMemory(child.process.hProcess, reinterpret_cast<LPVOID>(blockAddress), &block,
                                       sizeof block, &written));
    }
    NativeWidth::ThreadBlock before;
    ASSERT_TRUE(ReadRemote(memory, blockAddress, before));

    TempDirectory directory;
    const std::wstring path = directory.path() + L"Nimbrel.dmp";
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xC0000005;
    EXCEPTION_POINTERS pointers = {&record, &context};
    ASSERT_TRUE(WriteMiniDump(0, reinterpret_cast<ULONG_PTR>(&pointers), child.process.dwProcessId,
                              child.process.dwThreadId, path, kMiniDumpModeNormal));
    NativeWidth::ThreadBlock after;
    ASSERT_TRUE(ReadRemote(memory, blockAddress, after));
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the block holds its own values again";

    const DumpFile dump(path);
    uint64_t start = 0, stop = 0;
    ASSERT_TRUE(DumpedStack(dump, child.process.dwThreadId, &start, &stop));
    EXPECT_GE(start, low);
    EXPECT_EQ(stop, c.corrupt ? end : static_cast<uint64_t>(before.StackBase));
    EXPECT_LE(stop, end);
  }
}

}  // namespace
