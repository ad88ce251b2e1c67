#include "crash_log.h"

#include "fixtures.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

// A crash log as Faultpost writes it (before UTF-16 encoding).
std::string SampleLog(const std::string& fault_pc = "0000000140001A2B", const std::string& top = "crash_null_write") {
  return "OS VERSION: 10.0.19045    IM VERSION: 7.22.0.8    IP: [10.0.0.2]    OrvelID: 42    \n"
         "SN: ABCDEF-0123\n\n"
         "Fault address: " +
         fault_pc +
         "  0001:00000A2B C:\\app\\Sample-Client.exe    Exception code = 0xC0000005\n"
         "\nCall stack:\n"
         "Address   Offset    Frame     Function      SourceFile\n" +
         fault_pc + "  00001A2B  000000000022FD40  0001:00000A2B C:\\app\\Sample-Client.exe " + top +
         "+1B C:/src/sample/sample_client.cpp line 40\n"
         "0000000140001B00  00001B00  000000000022FD80  0001:00000B00 C:\\app\\Sample-Client.exe depth_call+20 "
         "C:/src/sample/sample client.cpp line 52\n"
         "0000000140001C00  00001C00  000000000022FDC0  0001:00000C00 C:\\Program Files\\App\\Sample-Client.exe \n"
         "00007FF812345678  00045678  000000000022FE00  0001:00044678 C:\\windows\\system32\\kernel32.dll "
         "BaseThreadInitThunk+14\n"
         "\nMain thread call stack:\n"
         "Address   Offset    Frame     Function      SourceFile\n"
         "0000000140002000  00002000  000000000022AA00  0001:00001000 C:\\app\\Sample-Client.exe main+10\n"
         "All 3 thread(s) exist.\n\n" +
         std::string(100, '*') +
         "\n"
         "module name: Sample-Client.exe address: 40000000 module size: 00020000 version: 7.22.0.8\n"
         "\nextra\r\nfulldump=null\ntail";
}

TEST(CrashLog, ReadsHeaderFaultLineAndStacks) {
  CrashLog log = ParseCrashLog(fixtures::Utf16(SampleLog()));
  EXPECT_EQ(log.os_version, "10.0.19045");
  EXPECT_EQ(log.im_version, "7.22.0.8");
  EXPECT_EQ(log.ip, "[10.0.0.2]");
  EXPECT_EQ(log.account, "42");
  EXPECT_EQ(log.serial, "ABCDEF-0123");
  ASSERT_TRUE(log.has_fault);
  EXPECT_EQ(log.exception_code, 0xC0000005u);
  EXPECT_EQ(log.fault_module, "C:\\app\\Sample-Client.exe");
  ASSERT_EQ(log.crash_stack.size(), 4u);
  EXPECT_EQ(log.crash_stack[0].function, "crash_null_write");
  EXPECT_EQ(log.crash_stack[0].source, "C:/src/sample/sample_client.cpp line 40");
  EXPECT_EQ(log.crash_stack[1].function, "depth_call");
  EXPECT_EQ(log.crash_stack[1].source, "C:/src/sample/sample client.cpp line 52");
  EXPECT_EQ(log.crash_stack[2].function, "");
  EXPECT_EQ(log.crash_stack[2].module, "C:\\Program Files\\App\\Sample-Client.exe");
  EXPECT_EQ(log.crash_stack[2].offset, 0x1C00u);
  EXPECT_EQ(log.crash_stack[3].function, "BaseThreadInitThunk");
  ASSERT_EQ(log.main_stack.size(), 1u);
  EXPECT_EQ(log.main_stack[0].function, "main");
  EXPECT_NE(log.text.find("fulldump=null"), std::string::npos);
}

TEST(CrashLog, SignatureUsesNamesOrModuleOffsetNeverAddresses) {
  Signature a = MakeSignature(ParseCrashLog(fixtures::Utf16(SampleLog())));
  EXPECT_EQ(a.exception_code, "0xC0000005");
  EXPECT_EQ(a.module, "sample-client.exe");
  EXPECT_EQ(a.top_frame, "crash_null_write");
  EXPECT_EQ(a.key, "0xC0000005|sample-client.exe|crash_null_write < depth_call < sample-client.exe+0x1c00");
  EXPECT_EQ(a.hash.size(), 32u);
  // Loaded elsewhere (another run, another address layout): same group.
  Signature moved = MakeSignature(ParseCrashLog(fixtures::Utf16(SampleLog("0000000150001A2B"))));
  EXPECT_EQ(moved.hash, a.hash);
  // Another crash: another group.
  Signature other = MakeSignature(ParseCrashLog(fixtures::Utf16(SampleLog("0000000140001A2B", "crash_divide"))));
  EXPECT_NE(other.hash, a.hash);
}

TEST(CrashLog, HostileAndOddInputs) {
  // Without a BOM the UTF-16 is still recognised.
  CrashLog no_bom = ParseCrashLog(fixtures::Utf16(SampleLog(), false));
  EXPECT_TRUE(no_bom.has_fault);
  EXPECT_EQ(no_bom.crash_stack.size(), 4u);
  // UTF-8 text (not what Faultpost writes) is read too.
  CrashLog utf8 = ParseCrashLog(SampleLog());
  EXPECT_TRUE(utf8.has_fault);
  // An odd byte count, a lone surrogate and invalid UTF-8 end up as U+FFFD in valid UTF-8.
  std::string odd = fixtures::Utf16("ab") + std::string("\x00\xD8", 2) + "x";
  EXPECT_EQ(ParseCrashLog(odd).text, "ab\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ParseCrashLog("a\xC0\xAFz\xFF").text, "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD");
  EXPECT_EQ(ParseCrashLog(std::string("\xFF\xFE"
                                      "a\0\0\0",
                                      6))
                .text,
            "a\xEF\xBF\xBD");
  EXPECT_EQ(CleanText(std::string("d\0\xFF", 3)), "d\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_LE(CleanText(std::string(1000, 'x')).size(), 256u);
  // A huge line is kept for display (bounded) and skipped by the parser.
  std::string huge = SampleLog();
  huge.insert(huge.find("Fault address"), std::string(1u << 20, 'A') + "\n");
  CrashLogLimits limits;
  limits.max_text = 512u << 10;
  CrashLog big = ParseCrashLog(fixtures::Utf16(huge), limits);
  EXPECT_TRUE(big.truncated);
  EXPECT_LE(big.text.size(), limits.max_text);
  EXPECT_FALSE(big.has_fault);  // cut off before it
  // A huge line inside the stack ends the stack there.
  std::string long_frame = SampleLog();
  long_frame.insert(long_frame.find("0000000140001B00"), std::string(40000, 'F') + "\n");
  CrashLog cut = ParseCrashLog(fixtures::Utf16(long_frame));
  EXPECT_EQ(cut.crash_stack.size(), 1u);
  // Nothing parseable: an "unknown" group, still a stable signature.
  CrashLog empty = ParseCrashLog("");
  Signature none = MakeSignature(empty);
  EXPECT_EQ(none.key, "unknown||");
  // Fault line lying about its fields.
  for (const char* line : {"Fault address: ZZ  0001:00000000 x    Exception code = 0xC0000005",
                           "Fault address: 1  0001:00000000 x    Exception code = 0x1FFFFFFFF",
                           "Fault address: 1  0001:00000000 x Exception code = 0xC0000005"}) {
    EXPECT_FALSE(ParseCrashLog(line).has_fault) << line;
  }
  // A header that runs straight into the fault line (no line break).
  CrashLog joined = ParseCrashLog(
      "client text Fault address: 1  0001:00000002 C:\\m.dll    Exception code = 0x80000003\n");
  EXPECT_TRUE(joined.has_fault);
  EXPECT_EQ(joined.exception_code, 0x80000003u);
  EXPECT_EQ(ModuleName(joined.fault_module), "m.dll");
}

TEST(CrashLog, FrameTextsThatLookAlike) {
  struct Case {
    const char* line;
    bool frame;
    const char* module;
    const char* function;
  };
  for (const Case& c : {
           Case{"0000000140001000  00001000  0000000000000000  0001:00000000 C:\\a b\\x.exe f+1A", true,
                "C:\\a b\\x.exe", "f"},
           Case{"0000000140001000  00001000  0000000000000000  0001:00000000  ", true, "", ""},
           Case{"0000000140001000  00001000  0000000000000000  0001:00000000 C:\\x.exe a+b+10 f.cpp line 3", true,
                "C:\\x.exe", "a+b"},
           Case{"0000000140001000  00001000  0000000000000000  0001:00000000 C:\\x.exe not+hexZ", true,
                "C:\\x.exe not+hexZ", ""},
           Case{"00000001400010000000000000000  00001000", false, "", ""},
           Case{"All 3 thread(s) exist.", false, "", ""},
       }) {
    std::string text = std::string("Call stack:\nAddress   Offset\n") + c.line + "\n";
    CrashLog log = ParseCrashLog(text);
    ASSERT_EQ(log.crash_stack.size(), c.frame ? 1u : 0u) << c.line;
    if (c.frame) {
      EXPECT_EQ(log.crash_stack[0].module, c.module) << c.line;
      EXPECT_EQ(log.crash_stack[0].function, c.function) << c.line;
    }
  }
}

}  // namespace
}  // namespace collector
