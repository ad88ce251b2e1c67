// The call-stack block through the real symbol handler, on another process:
// a copy of this program, under its own name, that recursed a known number
// of levels and waits. Each module is registered once for the block and
// released when the block ends, with the same text as registering it for
// every frame, and no image of the other process stays mapped in this one.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>

#include <string>
#include <vector>

#include "analysis/stack_walk.h"

namespace {

constexpr int kLevels = 24;
const wchar_t kChildVariable[] = L"FAULTPOST_STACK_CHILD_EVENT";

// Called through a volatile pointer, so the compiler can neither inline the
// recursion nor turn it into a loop: every level keeps its own frame.
int (*volatile g_step)(int);

__attribute__((noinline)) int stack_child_step(int remaining) {
  volatile int marker = remaining;
  if (remaining <= 0) {
    wchar_t name[64] = {};
    ::GetEnvironmentVariableW(kChildVariable, name, 64);
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    if (ready != nullptr) ::SetEvent(ready);
    ::Sleep(INFINITE);
  }
  const int below = g_step(remaining - 1);
  __asm__ volatile("" ::: "memory");
  return below + marker;
}

// In the child, before any test runs: recurse and wait to be read.
const bool g_child = [] {
  g_step = stack_child_step;
  if (::GetEnvironmentVariableW(kChildVariable, nullptr, 0) == 0) return false;
  stack_child_step(kLevels);
  return true;
}();

std::vector<std::wstring> LoadedImages() {
  std::vector<std::wstring> names;
  HMODULE modules[512];
  DWORD needed = 0;
  if (!::EnumProcessModules(::GetCurrentProcess(), modules, sizeof modules, &needed)) return names;
  for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 512; ++i) {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(modules[i], path, MAX_PATH);
    names.push_back(path);
  }
  return names;
}

// Image allocations anywhere in this process, listed or not.
size_t MappedImages() {
  size_t count = 0;
  MEMORY_BASIC_INFORMATION info;
  for (const char* at = nullptr; ::VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.Type == MEM_IMAGE && info.BaseAddress == info.AllocationBase) ++count;
  }
  return count;
}

class SymbolRegistration_ : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t self[MAX_PATH] = {}, temp[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    ::GetTempPathW(MAX_PATH, temp);
    childName = L"fp_stack_child_" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
    childPath = std::wstring(temp) + childName;
    ASSERT_TRUE(::CopyFileW(self, childPath.c_str(), FALSE));
    const std::wstring event = L"fp_stack_child_ready_" + std::to_wstring(::GetCurrentProcessId());
    ready = ::CreateEventW(nullptr, TRUE, FALSE, event.c_str());
    ::SetEnvironmentVariableW(kChildVariable, event.c_str());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    const BOOL started = ::CreateProcessW(childPath.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                          &startup, &child);
    ::SetEnvironmentVariableW(kChildVariable, nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(::WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    ASSERT_NE(::SuspendThread(child.hThread), static_cast<DWORD>(-1));
    context.ContextFlags = CONTEXT_FULL;
    ASSERT_TRUE(::GetThreadContext(child.hThread, &context));
  }
  void TearDown() override {
    if (child.hProcess != nullptr) {
      ::TerminateProcess(child.hProcess, 0);
      ::WaitForSingleObject(child.hProcess, 10000);
      ::CloseHandle(child.hThread);
      ::CloseHandle(child.hProcess);
    }
    if (ready != nullptr) ::CloseHandle(ready);
    ::DeleteFileW(childPath.c_str());
  }

  std::wstring Block(SymbolRegistration registration) {
    StringTextSink out;
    EXPECT_EQ(WriteCallStack(&context, child.dwProcessId, child.dwThreadId, out, registration), S_OK);
    return out.text();
  }

  bool ChildImageLoadedHere() {
    for (const std::wstring& name : LoadedImages())
      if (name.size() >= childName.size() &&
          _wcsicmp(name.c_str() + name.size() - childName.size(), childName.c_str()) == 0)
        return true;
    return false;
  }

  std::wstring childName, childPath;
  HANDLE ready = nullptr;
  PROCESS_INFORMATION child = {};
  CONTEXT context = {};
};

TEST_F(SymbolRegistration_, OncePerBlockWritesWhatPerFrameWritesAndLeavesNothingMapped) {
  // The first block brings in whatever the symbol handler loads for
  // itself; the counts are taken after it.
  const std::wstring reference = Block(SymbolRegistration::kPerFrame);
  const size_t imagesBefore = MappedImages();
  const std::wstring first = Block(SymbolRegistration::kOncePerBlock);
  EXPECT_EQ(first, reference);
  EXPECT_FALSE(ChildImageLoadedHere());
  EXPECT_EQ(MappedImages(), imagesBefore);

  // A second block of the same process (the main thread's, in a crash log)
  // after the first released its registrations: names and lines again.
  const std::wstring second = Block(SymbolRegistration::kOncePerBlock);
  EXPECT_EQ(second, reference);
  EXPECT_FALSE(ChildImageLoadedHere());
  EXPECT_EQ(MappedImages(), imagesBefore);

  // Two blocks sharing one use of the handler, as a crash log's crashing
  // and main thread do: the second finds the modules the first registered;
  // all goes when the writer does.
  {
    CallStackWriter writer(child.dwProcessId);
    StringTextSink crashing, main;
    EXPECT_EQ(writer.Write(&context, child.dwThreadId, crashing), S_OK);
    EXPECT_EQ(writer.Write(&context, child.dwThreadId, main), S_OK);
    EXPECT_EQ(crashing.text(), reference);
    EXPECT_EQ(main.text(), reference);
  }
  EXPECT_FALSE(ChildImageLoadedHere());
  EXPECT_EQ(MappedImages(), imagesBefore);

  // Every level of the recursion, each named with its source line, the
  // second and later frames of the module as well as the first.
  int levels = 0;
  size_t at = 0;
  const std::wstring needle = L" stack_child_step+";
  while ((at = first.find(needle, at)) != std::wstring::npos) {
    const size_t end = first.find(L'\n', at);
    const std::wstring line = first.substr(at, end - at);
    EXPECT_NE(line.find(L"symbol_registration_test.cpp line "), std::wstring::npos) << line;
    ++levels;
    at = end;
  }
  EXPECT_GE(levels, kLevels) << std::string(first.begin(), first.end());
  EXPECT_NE(first.find(childName), std::wstring::npos);
}

}  // namespace
