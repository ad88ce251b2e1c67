// The parts of the hand-over library that are decided before any crash:
// what the install checks and the command line it prepares, and the texts
// a crash must read whole while the client updates them.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "crash_text.h"
#include "nimbrel_handover.h"

namespace {
using nimbrel::HandoverConfig;
using nimbrel::HandoverResult;

struct LineCase {
  const char* label;
  void (*adjust)(HandoverConfig&);
  std::wstring block;
  HandoverResult result;
  std::wstring line;  // after argument 0
};

TEST(FaultpostCommandLine, IsCheckedAndBuiltAtInstall) {
  const LineCase cases[] = {
      {"required arguments only", [](HandoverConfig&) {}, L"Block", HandoverResult::Ok,
       L" \"Block\" \"http://u/\" \"C:\\app\\client.exe\""},
      {"trailing empty optional arguments are left off", [](HandoverConfig& c) { c.showDialog = L"1"; }, L"Block",
       HandoverResult::Ok, L" \"Block\" \"http://u/\" \"C:\\app\\client.exe\" \"1\""},
      {"an empty argument before a given one gets Faultpost's default", [](HandoverConfig& c) { c.statHttps = L"1"; },
       L"Block", HandoverResult::Ok, L" \"Block\" \"http://u/\" \"C:\\app\\client.exe\" \"0\" \"0\" \"[n/a]\" \"1\""},
      {"every argument",
       [](HandoverConfig& c) {
         c.showDialog = L"1";
         c.sendReport = L"1";
         c.deviceId = L"dev 7";
       },
       L"Block", HandoverResult::Ok, L" \"Block\" \"http://u/\" \"C:\\app\\client.exe\" \"1\" \"1\" \"dev 7\""},
      {"a namespace prefix on the block name", [](HandoverConfig&) {}, L"Local\\Block", HandoverResult::Ok,
       L" \"Local\\Block\" \"http://u/\" \"C:\\app\\client.exe\""},
      {"raw arguments are passed as written",
       [](HandoverConfig& c) {
         c.useRawArguments = true;
         c.rawArguments = L"a \"b c\"";
       },
       L"Block", HandoverResult::Ok, L" a \"b c\""},
      {"a quote in the URL", [](HandoverConfig& c) { c.uploadUrl = L"http://u/\"x"; }, L"Block",
       HandoverResult::QuoteInArgument, L""},
      {"a quote in the device id", [](HandoverConfig& c) { c.deviceId = L"a\"b"; }, L"Block",
       HandoverResult::QuoteInArgument, L""},
      {"a quote in argument 0", [](HandoverConfig& c) { c.argument0 = L"x\"y"; }, L"Block",
       HandoverResult::QuoteInArgument, L""},
      {"a quote in the block name", [](HandoverConfig&) {}, L"Bl\"ock", HandoverResult::QuoteInArgument, L""},
      {"an empty URL", [](HandoverConfig& c) { c.uploadUrl.clear(); }, L"Block", HandoverResult::EmptyArgument, L""},
      {"an empty block name", [](HandoverConfig&) {}, L"", HandoverResult::EmptyArgument, L""},
      {"a backslash in the block name", [](HandoverConfig&) {}, L"A\\B", HandoverResult::InvalidBlockName, L""},
      {"a bare namespace prefix", [](HandoverConfig&) {}, L"Global\\", HandoverResult::InvalidBlockName, L""},
      {"longer than CreateProcessW accepts", [](HandoverConfig& c) { c.deviceId.assign(33000, L'x'); }, L"Block",
       HandoverResult::CommandLineTooLong, L""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.label);
    HandoverConfig config;
    config.uploadUrl = L"http://u/";
    c.adjust(config);
    std::wstring line = L"left over";
    EXPECT_EQ(
        nimbrel::BuildFaultpostCommandLine(config, L"C:\\fp\\Faultpost.exe", c.block, L"C:\\app\\client.exe", line),
        c.result);
    if (c.result == HandoverResult::Ok) {
      const std::wstring zero = config.argument0.empty() ? L"\"C:\\fp\\Faultpost.exe\""
                                                         : L"\"" + config.argument0 + L"\"";
      EXPECT_EQ(line, zero + c.line);
    } else {
      EXPECT_TRUE(line.empty());
    }
  }
}

TEST(FaultpostCommandLine, EmptyFaultpostOrClientPathIsRejected) {
  HandoverConfig config;
  std::wstring line;
  EXPECT_EQ(nimbrel::BuildFaultpostCommandLine(config, L"", L"Block", L"C:\\c.exe", line),
            HandoverResult::EmptyArgument);
  EXPECT_EQ(nimbrel::BuildFaultpostCommandLine(config, L"C:\\f.exe", L"Block", L"", line),
            HandoverResult::EmptyArgument);
}

TEST(CrashText, LongTextIsCutInsideItsField) {
  nimbrel::CrashTextSlots<8> slots;
  wchar_t out[8];
  EXPECT_TRUE(slots.Write(L"seven77"));
  ASSERT_TRUE(slots.Read(out));
  EXPECT_EQ(std::wstring(out), L"seven77");
  EXPECT_FALSE(slots.Write(L"eight888"));
  ASSERT_TRUE(slots.Read(out));
  EXPECT_EQ(std::wstring(out), L"eight88");
  EXPECT_TRUE(slots.Write(nullptr));
  ASSERT_TRUE(slots.Read(out));
  EXPECT_EQ(std::wstring(out), L"");
}

// The writer fills the text with one letter, as many times as the letter's
// distance from 'a' plus one, so any mix of two updates shows.
bool Whole(const wchar_t* text) {
  const size_t length = wcslen(text);
  if (length == 0) return true;
  if (length != static_cast<size_t>(text[0] - L'a') + 1) return false;
  for (size_t i = 0; i < length; ++i)
    if (text[i] != text[0]) return false;
  return true;
}

struct Writer {
  nimbrel::CrashTextSlots<64>* slots;
  std::atomic<bool> stop{false};
  std::atomic<long> updates{0};
};

DWORD WINAPI WriteForever(LPVOID parameter) {
  auto& writer = *static_cast<Writer*>(parameter);
  wchar_t text[32];
  for (unsigned n = 0; !writer.stop.load(); ++n) {
    const wchar_t letter = static_cast<wchar_t>(L'a' + n % 26);
    const size_t length = static_cast<size_t>(letter - L'a') + 1;
    for (size_t i = 0; i < length; ++i) text[i] = letter;
    text[length] = L'\0';
    writer.slots->Write(text);
    writer.updates.fetch_add(1);
  }
  return 0;
}

// What a crash meets: the writer suspended anywhere inside an update (the
// hand-over suspends the main thread), or still running on another thread.
TEST(CrashText, IsReadWholeWhileAWriterIsSuspendedOrRunning) {
  nimbrel::CrashTextSlots<64> slots;
  Writer writer;
  writer.slots = &slots;
  HANDLE thread = ::CreateThread(nullptr, 0, WriteForever, &writer, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (writer.updates.load() < 100) ::Sleep(0);
  wchar_t out[64];
  for (int i = 0; i < 300; ++i) {
    ASSERT_NE(::SuspendThread(thread), static_cast<DWORD>(-1));
    // Reading never waits for the suspended writer, and the text is whole.
    EXPECT_TRUE(slots.Read(out));
    EXPECT_TRUE(Whole(out)) << "torn text of length " << wcslen(out);
    ::ResumeThread(thread);
    for (int j = 0; j < 50; ++j) {
      // A reader that raced the writer too often says so instead of
      // returning a mix it took for whole.
      if (slots.Read(out)) { EXPECT_TRUE(Whole(out)); }
    }
  }
  writer.stop.store(true);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
}

}  // namespace
