/*
 * Tests the report pass that RunReportPass drives through a table of services. The pass reads the
 * crashed client's shared block, writes the minidump, crash log and optional full dump, then
 * chooses an outcome. Pass fills every service with a fake that appends a line to calls, so each
 * test checks the exact order of steps and the paths they were given. The restart flag starts at 7
 * so a test can tell whether the pass wrote it. Only a pass that reaches the outcome copies
 * CReportData::m_restart there.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "analysis/minidump.h"
#include "app/report_driver.h"
#include "delivery/report_data.h"
#include "fixture_files.h"

namespace {

// A pass over recording fakes: every call lands in `calls`, in order; the
// record is `block` and the arguments `arguments`.
class Pass {
 public:
  // The record reads as a crash of process 4242 with a nonzero code. The four arguments are the
  // fewest a pass accepts: program name, block name, upload URL and client executable.
  Pass() : block(std::make_unique<TExceptionContext>()) {
    block->ExceptionCode = 0xC0000005;
    block->ExceptionAddress = 0x401000;
    block->ProcessId = 4242;
    block->ThreadId = 17;
    block->MainThreadId = 18;
    block->ExceptionRecord.ExceptionCode = 0xC0000005;
    arguments = {L"Faultpost.exe", L"Block", L"http://up/", L"client.exe"};
    s.log = [this](const std::wstring& text) { calls.push_back(L"log " + text); };
    s.enterStep = [](ReportStep) {};
    s.reportDirectory = [this] { return reportDirectory; };
    s.arguments = [this] { return arguments; };
    s.ownProcessId = 99;
    s.openBlock = [this](const std::wstring& name, TExceptionContext& snapshot) {
      calls.push_back(L"open " + name);
      snapshot = *block;
      return true;
    };
    s.closeBlock = [this] { calls.push_back(L"close"); };
    s.shouldWriteFullDump = [this](DWORD) { return fullDump; };
    // Reporting every path as absent makes the ring choose full.0.dmp and plan to delete
    // full.1.dmp.
    s.fileExists = [this](const std::wstring& path) {
      calls.push_back(L"exists " + path);
      return false;
    };
    s.isDirectory = [](const std::wstring&) { return false; };
    s.deleteFile = [this](const std::wstring& path) { calls.push_back(L"delete " + path); };
    s.readClient = [](DWORD, ULONG_PTR, void*, size_t) { return false; };
    s.writeMiniDump = [this](const MiniDumpCall& call) {
      calls.push_back(std::wstring(call.mode == kMiniDumpModeFullMemory ? L"full dump " : L"mini dump ") + call.path);
      dumps.push_back(call.path);
      // Only full-memory writes can be made to fail, through fullDumpSucceeds.
      return call.mode == kMiniDumpModeFullMemory ? fullDumpSucceeds : true;
    };
    s.writeCrashLog = [this](const std::wstring& path, const CrashLogRequest& request) {
      calls.push_back(L"crash log " + path);
      crashLog = {path, request.processId, std::wstring(request.closingText)};
      return true;
    };
    s.checkModules = [this](DWORD processId) { calls.push_back(L"check modules " + std::to_wstring(processId)); };
    s.componentHint = [this] {
      calls.push_back(L"hint");
      return ComponentHint{L"text", L"url", L"hint"};
    };
    s.startWindowLibrary = [this] { calls.push_back(L"start window library"); };
    s.stopWindowLibrary = [this] { calls.push_back(L"stop window library"); };
    // Writes restartAnswer into the report, which the pass should then pass on through restart.
    s.runOutcome = [this](ReportOutcome outcome, const ComponentHint& hint, CReportData& report) {
      calls.push_back(L"outcome " + std::to_wstring(static_cast<int>(outcome)) + L" " + hint.hintText);
      report.m_restart = restartAnswer;
    };
  }

  int Run() { return RunReportPass(s, data, &restart); }

  // Returns the recorded calls that start with prefix, in the order they were made.
  std::vector<std::wstring> Matching(const std::wstring& prefix) const {
    std::vector<std::wstring> found;
    for (const std::wstring& call : calls) {
      if (call.compare(0, prefix.size(), prefix) == 0) found.push_back(call);
    }
    return found;
  }

  std::unique_ptr<TExceptionContext> block;
  ArgumentList arguments;
  std::wstring reportDirectory = L"C:\\r\\";
  bool fullDump = false;
  bool fullDumpSucceeds = true;
  UINT restartAnswer = 0;
  ReportServices s;
  CReportData data;
  UINT restart = 7;
  std::vector<std::wstring> calls;
  std::vector<std::wstring> dumps;
  // What the pass asked of the crash log, kept beyond the call.
  struct {
    std::wstring path;
    DWORD processId = 0;
    std::wstring closingText;
  } crashLog;
};

// Copies at most N - 1 characters and always ends with NUL, so text longer than the field is cut
// rather than overrunning it.
template <size_t N>
void SetText(wchar_t (&field)[N], const std::wstring& text) {
  text.copy(field, N - 1);
  field[text.size() < N ? text.size() : N - 1] = L'\0';
}

// A nonzero show flag, negative included, means the dialog. With show at zero, any nonzero send
// flag means a silent report, and both zero keep the report local.
TEST(ReportOutcomeChoice, FlagsTable) {
  struct Case {
    int show, send;
    ReportOutcome expected;
  } cases[] = {
      {1, 0, ReportOutcome::Dialog}, {1, 1, ReportOutcome::Dialog}, {-3, 0, ReportOutcome::Dialog},
      {0, 1, ReportOutcome::Silent}, {0, 7, ReportOutcome::Silent}, {0, 0, ReportOutcome::LocalOnly},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseOutcome(c.show, c.send), c.expected) << c.show << " " << c.send;
}

// The fifth argument "1" asks for the dialog, hence outcome 0. The expected list puts closing the
// shared block after the module check and before the window library starts.
TEST(ReportPass, CallsInOrderWithTheBlockClosedBeforeTheOutcome) {
  Pass pass;
  pass.arguments.push_back(L"1");
  pass.restartAnswer = 1;
  ASSERT_EQ(pass.Run(), 0);
  const std::vector<std::wstring> expected = {
      L"log try open share memory[Block]",
      L"open Block",
      L"log open share memory[Block] succeed",
      L"log start write mini dump[C:\\r\\Nimbrel.dmp]",
      L"mini dump C:\\r\\Nimbrel.dmp",
      L"log start write plaim dump[C:\\r\\client_info.txt]",
      L"crash log C:\\r\\client_info.txt",
      L"check modules 4242",
      L"close",
      L"start window library",
      L"log show report crash dialog",
      L"hint",
      L"outcome 0 hint",
      L"stop window library",
  };
  EXPECT_EQ(pass.calls, expected);
  EXPECT_EQ(pass.restart, 1u);
  EXPECT_EQ(pass.data.m_uploadUrl, L"http://up/");
  // With no device id argument the report keeps the placeholder.
  EXPECT_EQ(pass.data.m_deviceId, L"[n/a]");
}

TEST(ReportPass, EndsEarlyWithoutTouchingTheRestartFlag) {
  {
    Pass pass;
    pass.arguments.pop_back();
    // With three arguments the pass returns -1 before logging anything.
    EXPECT_EQ(pass.Run(), -1);
    EXPECT_TRUE(pass.calls.empty());
    EXPECT_EQ(pass.restart, 7u);
  }
  // The block may fail to open or hold a zero code. Either way the pass logs one failure, still
  // closes the block as its last call and writes no dump.
  for (bool opens : {false, true}) {
    Pass pass;
    pass.block->ExceptionCode = 0;
    if (!opens) pass.s.openBlock = [](const std::wstring&, TExceptionContext&) { return false; };
    EXPECT_EQ(pass.Run(), -1);
    EXPECT_EQ(pass.Matching(L"log open share memory failed or non exception[0]").size(), 1u);
    EXPECT_EQ(pass.calls.back(), L"close");
    EXPECT_TRUE(pass.Matching(L"mini dump").empty());
    EXPECT_EQ(pass.restart, 7u);
  }
}

// The chosen ring path is added to the closing text after ExtraInfo before the full dump is
// written, so the log names full.0.dmp even though that write fails. With only four arguments the
// outcome is the local one, hence the single local log line.
TEST(ReportPass, ClosingTextNamesTheFullDumpWhoseWriteThenFails) {
  Pass pass;
  SetText(pass.block->ExtraInfo, L"extra");
  pass.fullDump = true;
  pass.fullDumpSucceeds = false;
  ASSERT_EQ(pass.Run(), 0);
  EXPECT_EQ(pass.crashLog.closingText, L"extra\r\nfulldump=C:\\r\\full.0.dmp");
  EXPECT_EQ(pass.Matching(L"delete "), std::vector<std::wstring>{L"delete C:\\r\\full.1.dmp"});
  // The log comes first; the failed write changes nothing after it.
  std::vector<std::wstring> writes = pass.Matching(L"crash log ");
  const std::vector<std::wstring> fullDumps = pass.Matching(L"full dump ");
  writes.insert(writes.end(), fullDumps.begin(), fullDumps.end());
  const std::vector<std::wstring> order = {L"crash log C:\\r\\client_info.txt", L"full dump C:\\r\\full.0.dmp"};
  EXPECT_EQ(writes, order);
  auto at = [&](const std::wstring& call) { return std::find(pass.calls.begin(), pass.calls.end(), call); };
  EXPECT_LT(at(order[0]), at(order[1]));
  EXPECT_EQ(pass.Matching(L"log save dump local and do not report crash").size(), 1u);
}

TEST(ReportPass, DisabledFullDumpLeavesTheRingFilesUntouched) {
  TempDirectory dir;
  std::vector<std::string> contents = {"zero", "one", "two"};
  for (size_t i = 0; i < contents.size(); ++i)
    TouchFile(dir.path() + L"full." + std::to_wstring(i) + L".dmp", contents[i]);
  Pass pass;
  pass.reportDirectory = dir.path();
  // The real file operations, so nothing can touch the ring unseen.
  pass.s.fileExists = [](const std::wstring& path) { return FileExists(path); };
  pass.s.deleteFile = [](const std::wstring& path) { ::DeleteFileW(path.c_str()); };
  ASSERT_EQ(pass.Run(), 0);
  // When full dumps are off the closing text ends with fulldump=null, and no slot is chosen,
  // deleted or created.
  EXPECT_TRUE(pass.crashLog.closingText.size() >= 14 &&
              pass.crashLog.closingText.compare(pass.crashLog.closingText.size() - 15, 15, L"\r\nfulldump=null") == 0)
      << Narrow(pass.crashLog.closingText);
  EXPECT_TRUE(pass.Matching(L"full dump ").empty());
  for (size_t i = 0; i < contents.size(); ++i) {
    std::ifstream in(Narrow(dir.path() + L"full." + std::to_wstring(i) + L".dmp"), std::ios::binary);
    std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read, contents[i]) << i;
  }
  EXPECT_FALSE(FileExists(dir.path() + L"full.3.dmp"));
}

TEST(ReportPass, DumpFileElsewhereLeavesTheCrashLogInTheReportDirectory) {
  Pass pass;
  // A dump path in the block replaces the default minidump path while the crash log stays in the
  // report directory. A log path, when also given, replaces the crash log path too. The report
  // data records both final paths.
  SetText(pass.block->DumpFile, L"D:\\elsewhere\\client.dmp");
  ASSERT_EQ(pass.Run(), 0);
  EXPECT_EQ(pass.dumps, std::vector<std::wstring>{L"D:\\elsewhere\\client.dmp"});
  EXPECT_EQ(pass.crashLog.path, L"C:\\r\\client_info.txt");
  EXPECT_EQ(pass.data.m_dumpFilePath, L"D:\\elsewhere\\client.dmp");
  EXPECT_EQ(pass.data.m_crashLogPath, L"C:\\r\\client_info.txt");

  Pass both;
  SetText(both.block->DumpFile, L"D:\\elsewhere\\client.dmp");
  SetText(both.block->LogFile, L"E:\\logs\\crash.txt");
  ASSERT_EQ(both.Run(), 0);
  EXPECT_EQ(both.crashLog.path, L"E:\\logs\\crash.txt");
}

// Each of these is refused for both fields: device names, the device namespace, a relative path, a
// path ending in a backslash and an existing directory. The defaults are kept and one log line is
// written per field, two in all.
TEST(ReportPass, PathsFaultpostMustNotWriteKeepTheDefaults) {
  struct Case {
    const wchar_t* named;
    bool directory;
  } cases[] = {
      {L"NUL", false},          {L"C:\\x\\con.txt", false}, {L"\\\\.\\PhysicalDrive0", false},
      {L"relative.dmp", false}, {L"C:\\dir\\", false},      {L"C:\\existing", true},
  };
  for (const Case& c : cases) {
    Pass pass;
    SetText(pass.block->DumpFile, c.named);
    SetText(pass.block->LogFile, c.named);
    pass.s.isDirectory = [&](const std::wstring&) { return c.directory; };
    ASSERT_EQ(pass.Run(), 0);
    EXPECT_EQ(pass.dumps, std::vector<std::wstring>{L"C:\\r\\Nimbrel.dmp"}) << Narrow(c.named);
    EXPECT_EQ(pass.crashLog.path, L"C:\\r\\client_info.txt") << Narrow(c.named);
    EXPECT_EQ(pass.Matching(L"log unusable path in share memory[" + std::wstring(c.named) + L"], default kept").size(),
              2u);
  }
}

TEST(ReportPass, TheDumpWriterGetsCheckedCopiesAndNeverFaultpostItself) {
  Pass pass;
  // The dump writer should get a copy of the record with the parameter count cut to 15 and the
  // chained record pointer cleared.
  pass.block->ExceptionRecord.NumberParameters = 0xFFFFFFFF;
  pass.block->ExceptionRecord.ExceptionRecord = reinterpret_cast<EXCEPTION_RECORD*>(0x1234);
  MiniDumpCall seen;
  pass.s.writeMiniDump = [&](const MiniDumpCall& call) {
    seen = call;
    return true;
  };
  ASSERT_EQ(pass.Run(), 0);
  EXPECT_EQ(seen.exception.record.NumberParameters, 15u);
  EXPECT_EQ(seen.exception.record.ExceptionRecord, nullptr);
  EXPECT_EQ(seen.processId, 4242u);

  // When the block names the pass's own process id, the crash log and the module check get process
  // id 0 instead.
  Pass self;
  self.block->ProcessId = self.s.ownProcessId;
  ASSERT_EQ(self.Run(), 0);
  EXPECT_EQ(self.crashLog.processId, 0u);
  EXPECT_EQ(self.Matching(L"check modules "), std::vector<std::wstring>{L"check modules 0"});
}

}  // namespace
