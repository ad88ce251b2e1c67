// The crash log: its layout row by row over a fake source, the line formats
// of both editions, and the real file (byte-order mark, CR LF, replaced not
// appended, the message box when it cannot be created).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>

#include "analysis/crash_log.h"
#include "fixture_files.h"

namespace {

// Stands in for the process queries the crash log writer makes. Each flag makes one query fail, so
// a test can drop one row of the log. stacksWritten records, in order, the thread ids whose stacks
// were asked for.
class FakeSource : public CrashLogSource {
 public:
  bool processOpens = true;
  bool threadSnapshot = true;
  bool moduleSnapshot = true;
  unsigned threadCount = 3;
  std::vector<ModuleLine> modules;
  bool throwInModules = false;
  std::vector<DWORD> stacksWritten;
  // Section 1 and offset 0x564 print as 0001:00000564 on the fault line.
  FaultLocation fault{L"C:\\app\\client.exe", 1, 0x564};

  // The header comes back with no line break of its own, so a test can see exactly where the fault
  // line starts.
  std::wstring InfoHeader(const std::wstring& infoText) override { return L"[header:" + infoText + L"]"; }
  // Returning false models a process that cannot be opened, and the writer then stops after the
  // header.
  bool LocateFault(DWORD, ULONG_PTR, FaultLocation& location) override {
    if (!processOpens) return false;
    location = fault;
    return true;
  }
  void WriteCallStack(const CONTEXT*, DWORD, DWORD threadId, TextSink& out) override {
    stacksWritten.push_back(threadId);
    out.Write(L"\nCall stack:\n(frames of " + std::to_wstring(threadId) + L")\n");
  }
  // The count is set even when the snapshot fails, so only the returned flag decides whether the
  // thread line is written.
  bool CountThreads(DWORD, unsigned& count) override {
    count = threadCount;
    return threadSnapshot;
  }
  // begin runs before the first module, so an empty list still gets its row of stars.
  // throwInModules throws just before the last module to reach the apology path.
  bool ListModules(DWORD, const std::function<void()>& begin,
                   const std::function<void(const ModuleLine&)>& each) override {
    if (!moduleSnapshot) return false;
    begin();
    for (const ModuleLine& module : modules) {
      if (throwInModules && &module == &modules.back()) throw std::bad_alloc();
      each(module);
    }
    return true;
  }
};

// Builds a request with a fixed exception code, fault address and process id, where only the two
// thread ids vary. The texts are static, so they stay alive after Request returns however the
// request holds them.
CrashLogRequest Request(DWORD threadId, DWORD mainThreadId) {
  static const std::wstring info = L"info";
  // The closing text lands between a line break and the tail, as the expected endings below show.
  static const std::wstring closing = L"extra\r\nfulldump=null";
  static const std::wstring tail = L"tail";
  CrashLogRequest request;
  request.exceptionCode = 0xC0000005;
  request.faultAddress = 0x140001564;
  request.processId = 40;
  request.threadId = threadId;
  request.mainThreadId = mainThreadId;
  request.infoText = info;
  request.closingText = closing;
  request.tailText = tail;
  return request;
}

// The separator row before the module list: one hundred asterisks.
const std::wstring kStars(100, L'*');

TEST(CrashLogLayout, AllRowsInOrder) {
  FakeSource source;
  source.modules = {{L"client.exe", 0x140000000, 0xE1000, 0x00070016, 0x00000008},
                    {L"a_module_name_longer_than_16.dll", 0x7B600000, 0x195000, 0, 0}};
  StringTextSink out;
  EXPECT_TRUE(WriteCrashLogText(out, source, Request(12, 11)));
  const std::wstring expected =
      L"[header:info]"
      L"Fault address: 0000000140001564  0001:00000564 C:\\app\\client.exe    Exception code = 0xC0000005\n"
      L"\nCall stack:\n(frames of 12)\n"
      L"\nMain thread call stack:\n"
      L"\nCall stack:\n(frames of 11)\n"
      L"All 3 thread(s) exist.\n"
      L"\n" +
      kStars +
      L"\n"
      L"module name: client.exe       address: 0000000140000000 module size: 000E1000 version: 7.22.0.8\n"
      L"module name: a_module_name_longer_than_16.dll address: 000000007B600000 module size: 00195000 version: "
      L"0.0.0.0\n"
      L"\nextra\r\nfulldump=null\ntail";
  EXPECT_EQ(out.text(), expected);
  // Stacks are written only for the crashing thread and then the main thread; the other threads
  // are only counted.
  EXPECT_EQ(source.stacksWritten, (std::vector<DWORD>{12, 11}));
}

// Each snapshot that fails removes only its own row, and the closing text still ends the log.
TEST(CrashLogLayout, RowsLeftOutWhenTheirSourceFails) {
  struct Case {
    const char* label;
    DWORD threadId, mainThreadId;
    bool threadSnapshot, moduleSnapshot;
    bool mainBlock, threadLine, stars;
  };
  // When the crashing thread is also the main thread, its stack is written once and the
  // main-thread block is left out.
  const Case cases[] = {
      {"same thread: one stack block", 7, 7, true, true, false, true, true},
      {"no thread snapshot", 7, 8, false, true, true, false, true},
      {"no module snapshot", 7, 8, true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSource source;
    source.threadSnapshot = c.threadSnapshot;
    source.moduleSnapshot = c.moduleSnapshot;
    StringTextSink out;
    EXPECT_TRUE(WriteCrashLogText(out, source, Request(c.threadId, c.mainThreadId)));
    const std::wstring& text = out.text();
    EXPECT_EQ(text.find(L"Main thread call stack:") != std::wstring::npos, c.mainBlock);
    EXPECT_EQ(text.find(L"thread(s) exist.") != std::wstring::npos, c.threadLine);
    EXPECT_EQ(text.find(kStars) != std::wstring::npos, c.stars);
    const std::wstring end = L"\nextra\r\nfulldump=null\ntail";
    // The log always ends with a line break, the closing text, a line break and the tail.
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
  }
}

// A zero thread count and an empty module list still write the count line and the stars row,
// followed directly by the closing text.
TEST(CrashLogLayout, EmptySnapshotsStillWriteTheirRows) {
  FakeSource source;
  source.threadCount = 0;
  StringTextSink out;
  WriteCrashLogText(out, source, Request(1, 1));
  EXPECT_NE(out.text().find(L"All 0 thread(s) exist.\n\n" + kStars + L"\n\nextra"), std::wstring::npos);
}

// If the fault cannot be located, the writer returns false before any stack or snapshot, which
// leaves only the header.
TEST(CrashLogLayout, ProcessThatCannotBeOpenedLeavesTheHeaderAlone) {
  FakeSource source;
  source.processOpens = false;
  StringTextSink out;
  EXPECT_FALSE(WriteCrashLogText(out, source, Request(1, 2)));
  EXPECT_EQ(out.text(), L"[header:info]");
  EXPECT_TRUE(source.stacksWritten.empty());
}

// The bad_alloc thrown before b.dll is caught. The apology takes the place of everything from that
// point on, yet the call still returns true.
TEST(CrashLogLayout, ExceptionWritesTheApologyWhereItStopped) {
  FakeSource source;
  source.modules = {{L"a.dll", 0x10000000, 0x1000, 0, 0}, {L"b.dll", 0x20000000, 0x1000, 0, 0}};
  source.throwInModules = true;
  StringTextSink out;
  EXPECT_TRUE(WriteCrashLogText(out, source, Request(1, 1)));
  const std::wstring& text = out.text();
  EXPECT_NE(text.find(L"module name: a.dll"), std::wstring::npos);
  EXPECT_EQ(text.find(L"b.dll"), std::wstring::npos);
  // 19 is the length of the apology with its line break.
  EXPECT_EQ(text.substr(text.size() - 19), L"Sorry, dump failed\n");
  EXPECT_EQ(text.find(L"extra"), std::wstring::npos) << "nothing after the point reached";
}

// The info header is copied without an added line break, so the fault line follows it at once and
// starts at offset 0.
TEST(CrashLogLayout, HeaderWithoutLineBreakRunsIntoTheFaultLine) {
  FakeSource source;
  StringTextSink out;
  WriteCrashLogText(out, source, Request(1, 1));
  EXPECT_EQ(out.text().find(L"[header:info]Fault address: "), 0u);
}

// The first argument is the address width in hex digits, 8 or 16. An empty path with section 0
// leaves one space, the empty path and the four spaces before the exception code. Version
// 0x00060001/0x1DB11D9B gives 6.1.7601.7579.
TEST(CrashLogLines, BothEditions) {
  const FaultLocation located{L"Z:\\app\\sample-client.exe", 1, 0x564};
  const FaultLocation outside{L"", 0, 0};
  EXPECT_EQ(FaultAddressLine(8, 0x00401564, located, 0xC0000005),
            L"Fault address: 00401564  0001:00000564 Z:\\app\\sample-client.exe    Exception code = 0xC0000005\n");
  EXPECT_EQ(FaultAddressLine(16, 0x0000000140001564, located, 0xC0000094),
            L"Fault address: 0000000140001564  0001:00000564 Z:\\app\\sample-client.exe    Exception code = "
            L"0xC0000094\n");
  EXPECT_EQ(FaultAddressLine(16, 0, outside, 0xC0000005),
            L"Fault address: 0000000000000000  0000:00000000     Exception code = 0xC0000005\n");
  const ModuleLine module{L"ntdll.dll", 0x170000000, 0x361000, 0x00060001, 0x1DB11D9B};
  EXPECT_EQ(ModuleListLine(16, module),
            L"module name: ntdll.dll        address: 0000000170000000 module size: 00361000 version: 6.1.7601.7579\n");
  const ModuleLine module32{L"ntdll.dll", 0x7C900000, 0xAF000, 0x00050001, 0x0A280B00};
  EXPECT_EQ(ModuleListLine(8, module32),
            L"module name: ntdll.dll        address: 7C900000 module size: 000AF000 version: 5.1.2600.2816\n");
}

// The real writer, with the box replaced so no one has to close it.
struct ShownBox {
  // These are static so the plain function pointer Show can record into them. Each test reads the
  // count, text, caption and style of the last call.
  static int count;
  static std::wstring text, caption;
  static UINT style;
  static int WINAPI Show(HWND owner, LPCWSTR boxText, LPCWSTR boxCaption, UINT boxStyle) {
    ++count;
    text = boxText ? boxText : L"(null)";
    caption = boxCaption ? boxCaption : L"(null)";
    style = boxStyle;
    // The box must be shown without an owner window.
    EXPECT_EQ(owner, nullptr);
    return IDOK;
  }
};
int ShownBox::count = 0;
std::wstring ShownBox::text, ShownBox::caption;
UINT ShownBox::style = 0;

// Runs the real file writer in a fresh temporary directory per test, with ShownBox in place of the
// message box.
class CrashLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake is installed and the counter zeroed before each test, so a test sees only its own
    // boxes.
    SetCrashLogMessageBoxFunction(&ShownBox::Show);
    ShownBox::count = 0;
  }
  void TearDown() override { SetCrashLogMessageBoxFunction(nullptr); }

  // Reads the file raw in binary mode, so CR LF and the byte-order mark are compared byte for
  // byte.
  static std::string Bytes(const std::wstring& path) {
    std::ifstream in(Narrow(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Gives the little-endian UTF-16 bytes of a text, two per wchar_t, as the writer lays them out
  // after the mark FF FE.
  static std::string Utf16(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  }
  TempDirectory directory;
};

TEST_F(CrashLogFile, CannotBeCreated) {
  // The folder "missing" is never created, so the file cannot be opened.
  const std::wstring path = directory.path() + L"missing\\client_info.txt";
  CONTEXT context = {};
  EXPECT_FALSE(WriteCrashLog(1, 0, ::GetCurrentProcessId(), ::GetCurrentThreadId(), &context, ::GetCurrentThreadId(),
                             &context, path, L"", L"", L""));
  EXPECT_EQ(ShownBox::count, 1);
  EXPECT_EQ(ShownBox::style, static_cast<UINT>(MB_OK | MB_ICONERROR));
  // This test program carries no string table: both texts are empty.
  EXPECT_EQ(ShownBox::text, L"");
  EXPECT_EQ(ShownBox::caption, L"");
  // A failed create leaves no file behind.
  EXPECT_FALSE(FileExists(path));
}

TEST_F(CrashLogFile, ProcessGoneLeavesBomAndHeader) {
  const std::wstring path = directory.path() + L"client_info.txt";
  // The file holds 5000 bytes of x beforehand, and the result keeps none of them.
  TouchFile(path, std::string(5000, 'x'));  // replaced, not appended to
  CONTEXT context = {};
  // Process id 0 is the idle process: it can never be opened.
  EXPECT_FALSE(WriteCrashLog(1, 0, 0, 1, &context, 1, &context, path, L"free text\nline two", L"c", L"t"));
  EXPECT_EQ(ShownBox::count, 0);
  // The free text does not match the information pattern, so it is kept as it came, with its LF
  // turned into CR LF.
  EXPECT_EQ(Bytes(path), "\xFF\xFE" + Utf16(L"free text\r\nline two"));
}

TEST_F(CrashLogFile, OwnProcessWithLineEnds) {
  const std::wstring path = directory.path() + L"own.txt";
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL;
  ::RtlCaptureContext(&context);
  // The fault address is a function of this program, so the fault line names this executable.
  ASSERT_TRUE(WriteCrashLog(0xC0000005, reinterpret_cast<ULONG_PTR>(&SetCrashLogMessageBoxFunction),
                            ::GetCurrentProcessId(), ::GetCurrentThreadId(), &context, ::GetCurrentThreadId(), &context,
                            path, L"OS VERSION: a  IM VERSION: b  IP: 1.2.3.4  OrvelID: c", L"extra\r\nfulldump=null",
                            L"tail"));
  const std::string bytes = Bytes(path);
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // The information line is rebuilt, with four spaces between fields and an SN line, and it starts
  // right after the two-byte mark.
  EXPECT_EQ(bytes.find(Utf16(L"OS VERSION: a    IM VERSION: b    IP: 1.2.3.4    OrvelID: c    \r\nSN: 01")), 2u);
  EXPECT_NE(bytes.find(Utf16(L"\r\n\r\nFault address: ")), std::string::npos);
  EXPECT_NE(bytes.find(Utf16(L"Exception code = 0xC0000005\r\n")), std::string::npos);
  EXPECT_NE(bytes.find(Utf16(L"\r\nCall stack:\r\nAddress   Offset    Frame     Function      SourceFile\r\n")),
            std::string::npos);
  EXPECT_NE(bytes.find(Utf16(L"All ")), std::string::npos);
  EXPECT_NE(bytes.find(Utf16(L"module name: analysis_tests.exe")), std::string::npos);
  // A CR LF inside a passed text reaches the file as CR CR LF.
  const std::string end = Utf16(L"\r\n\r\nextra\r\r\nfulldump=null\r\ntail");
  ASSERT_GE(bytes.size(), end.size());
  EXPECT_EQ(bytes.substr(bytes.size() - end.size()), end);
  // Walks the UTF-16 units from just after the mark; each LF unit must follow a CR unit.
  for (size_t i = 2; i + 3 < bytes.size(); i += 2) {
    if (bytes[i] == '\n' && bytes[i + 1] == 0) { ASSERT_EQ(bytes[i - 2], '\r') << "bare line feed at byte " << i; }
  }
}

}  // namespace
