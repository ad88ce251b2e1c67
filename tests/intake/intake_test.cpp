/*
 * Tests the crash-intake side. KELP::CSharingMemory opens a named block holding one
 * TExceptionContext, and fp::FieldText reads the block's fixed-size text fields. The fp hand-over
 * checks clean an EXCEPTION_RECORD, take the exception from the crashed process through a reader
 * callback, and accept or reject report paths. FakeClient models that process's memory as a few
 * byte ranges, so TakeException can be run through each mix of readable and unreadable addresses.
 * Mapping names include the process id and a counter, so separate runs do not collide.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/str_conv.h"
#include "fixture_files.h"
#include "intake/handover_checks.h"
#include "intake/sharing_memory.h"

namespace {

std::wstring UniqueName(const wchar_t* base) {
  static int counter = 0;
  return std::wstring(base) + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
}

TEST(SharingMemory, NameNobodyCreatedReadsAsAllZero) {
  KELP::CSharingMemory<TExceptionContext> block;
  // Open is expected to succeed even when no mapping has this name, and it then gives a
  // zero-filled block; every byte is checked, not just the code.
  ASSERT_TRUE(block.Open(UniqueName(L"Nobody").c_str()));
  ASSERT_NE(block.Get(), nullptr);
  const BYTE* bytes = reinterpret_cast<const BYTE*>(block.Get());
  for (size_t i = 0; i < sizeof(TExceptionContext); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(block.Get()->ExceptionCode, 0u);
}

TEST(SharingMemory, SeesWhatTheClientWroteAndReopensCleanly) {
  const std::wstring first = UniqueName(L"Client"), second = UniqueName(L"Client");
  // This acts as the client: a pagefile-backed mapping exactly one TExceptionContext long, filled
  // in through its own view before the block opens it by name.
  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TExceptionContext),
                                        first.c_str());
  ASSERT_NE(mapping, nullptr);
  auto* written = static_cast<TExceptionContext*>(::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  written->ExceptionCode = 0xC0000005;
  written->ProcessId = 42;

  KELP::CSharingMemory<TExceptionContext> block;
  // A null name must fail and leave Get() returning null.
  EXPECT_FALSE(block.Open(nullptr));
  EXPECT_EQ(block.Get(), nullptr);
  ASSERT_TRUE(block.Open(first.c_str()));
  EXPECT_EQ(block.Get()->ExceptionCode, 0xC0000005u);
  EXPECT_EQ(block.Get()->ProcessId, 42u);
  ::UnmapViewOfFile(written);
  ::CloseHandle(mapping);
  EXPECT_EQ(block.Get()->ProcessId, 42u) << "our mapping keeps the block alive";

  ASSERT_TRUE(block.Open(second.c_str())) << "open again closes the old mapping first";
  // The second name was never written to, so a zero code shows that Get() now points at the new
  // block and not the old view.
  EXPECT_EQ(block.Get()->ExceptionCode, 0u);
  block.Close();
  EXPECT_EQ(block.Get(), nullptr);
  // Close is expected to be harmless when nothing is open.
  block.Close();
  EXPECT_EQ(block.Get(), nullptr);
}

TEST(SharingMemory, TextsStopAtTheirFieldEvenWithoutANul) {
  TExceptionContext record = {};
  // Every slot is filled and there is no NUL anywhere, so FieldText must stop at the array size
  // (260 and 1024 characters here) and not read on into the next field.
  for (wchar_t& c : record.LogTail) c = L'T';
  for (wchar_t& c : record.InfoLine) c = L'I';
  EXPECT_EQ(fp::FieldText(record.LogTail), std::wstring(260, L'T'));
  EXPECT_EQ(fp::FieldText(record.InfoLine), std::wstring(1024, L'I'));
  EXPECT_EQ(fp::FieldText(record.DumpFile), L"");
  // An embedded NUL ends the text, so the 'b' after it is not returned.
  record.ExtraInfo[0] = L'a';
  record.ExtraInfo[1] = L'\0';
  record.ExtraInfo[2] = L'b';
  EXPECT_EQ(fp::FieldText(record.ExtraInfo), L"a");
}

// A crashed process's memory as a few readable ranges.
struct FakeClient {
  // Ranges are keyed by start address; calling Put again with the same address replaces that
  // range.
  std::map<ULONG_PTR, std::vector<BYTE>> ranges;
  void Put(ULONG_PTR address, const void* data, size_t size) {
    const BYTE* bytes = static_cast<const BYTE*>(data);
    ranges[address] = std::vector<BYTE>(bytes, bytes + size);
  }
  bool Read(ULONG_PTR address, void* buffer, size_t size) const {
    for (const auto& range : ranges) {
      // A read succeeds only if the whole request lies inside one range; reads that span two
      // ranges fail. For example, with a context range one byte short, contextAt + sizeof(CONTEXT)
      // is past the range end, so the read returns false.
      if (address >= range.first && address + size <= range.first + range.second.size()) {
        std::memcpy(buffer, range.second.data() + (address - range.first), size);
        return true;
      }
    }
    return false;
  }
};

TEST(HandOverChecks, RecordKeepsAtMostFifteenParametersAndNoChain) {
  // The counts straddle the limit of 15 and include the largest DWORD, which must be clamped
  // rather than wrap. The chain pointer is non-null and must come back cleared, while the code and
  // parameters are kept.
  for (DWORD count : {0u, 2u, 15u, 16u, 100u, 0xFFFFFFFFu}) {
    EXCEPTION_RECORD given = {};
    given.ExceptionCode = 0xC0000005;
    given.NumberParameters = count;
    given.ExceptionRecord = reinterpret_cast<EXCEPTION_RECORD*>(0x7FFE0000);
    given.ExceptionInformation[1] = 0xBAD;
    const EXCEPTION_RECORD checked = fp::CheckedRecord(given);
    EXPECT_EQ(checked.NumberParameters, count < 15 ? count : 15u) << count;
    EXPECT_EQ(checked.ExceptionRecord, nullptr);
    EXPECT_EQ(checked.ExceptionCode, 0xC0000005u);
    EXPECT_EQ(checked.ExceptionInformation[1], 0xBADu);
  }
}

TEST(HandOverChecks, ClientRecordIsReadCheckedAndCopiedOrTheBlockServes) {
  auto block = std::make_unique<TExceptionContext>();
  // The block's own record and context are the fallback: they have 40 parameters and Rip 0x1111.
  block->ExceptionCode = 0xC0000005;
  block->ExceptionRecord.ExceptionCode = 0xC0000005;
  block->ExceptionRecord.NumberParameters = 40;
  block->ThreadContext.Rip = 0x1111;

  EXCEPTION_RECORD clientRecord = {};
  clientRecord.ExceptionCode = 0xC0000005;
  // The client's record is out of range in both its count and its chain pointer, so even when it
  // is chosen the result must be clamped and unchained.
  clientRecord.NumberParameters = 0x7FFFFFFF;
  clientRecord.ExceptionRecord = reinterpret_cast<EXCEPTION_RECORD*>(0x5000);
  CONTEXT clientContext = {};
  clientContext.Rip = 0x2222;
  const ULONG_PTR pointersAt = 0x10000, recordAt = 0x20000, contextAt = 0x30000;
  // These are laid out like EXCEPTION_POINTERS, the record address and then the context address,
  // and are read from the address stored in ExceptionPointers.
  const ULONG_PTR pointers[2] = {recordAt, contextAt};

  // Each row breaks one condition for taking the client's data: a non-zero ExceptionPointers, a
  // readable pointer pair, a readable record, a fully readable context, and a record code equal to
  // the block's. Breaking any one of them makes TakeException fall back to the block.
  struct Case {
    const char* label;
    ULONG_PTR given;  // ExceptionPointers in the block
    bool pointersReadable, recordReadable, contextReadable;
    DWORD clientCode;
    fp::ExceptionSource expected;
  } cases[] = {
      {"no pointers given", 0, true, true, true, 0xC0000005, fp::ExceptionSource::Block},
      {"all readable", pointersAt, true, true, true, 0xC0000005, fp::ExceptionSource::Client},
      {"pointers unmapped", pointersAt, false, true, true, 0xC0000005, fp::ExceptionSource::Block},
      {"record unmapped", pointersAt, true, false, true, 0xC0000005, fp::ExceptionSource::Block},
      {"context unmapped", pointersAt, true, true, false, 0xC0000005, fp::ExceptionSource::Block},
      {"another exception's record", pointersAt, true, true, true, 0x80000003, fp::ExceptionSource::Block},
  };
  for (const Case& c : cases) {
    FakeClient client;
    EXCEPTION_RECORD record = clientRecord;
    record.ExceptionCode = c.clientCode;
    if (c.pointersReadable) client.Put(pointersAt, pointers, sizeof pointers);
    if (c.recordReadable) client.Put(recordAt, &record, sizeof record);
    // A context at the very end of what can be read: one byte short fails.
    if (c.contextReadable)
      client.Put(contextAt, &clientContext, sizeof clientContext);
    else
      client.Put(contextAt, &clientContext, sizeof clientContext - 1);
    // The block is reused; only ExceptionPointers changes from case to case.
    block->ExceptionPointers = c.given;
    const fp::CheckedException taken = fp::TakeException(
        *block, [&](ULONG_PTR address, void* buffer, size_t size) { return client.Read(address, buffer, size); });
    EXPECT_EQ(taken.source, c.expected) << c.label;
    // Both sources are clamped: the block's 40 and the client's 0x7FFFFFFF both come out as 15.
    EXPECT_EQ(taken.record.NumberParameters, 15u) << c.label;
    EXPECT_EQ(taken.record.ExceptionRecord, nullptr) << c.label;
    EXPECT_EQ(taken.record.ExceptionCode, 0xC0000005u) << c.label;
    // Rip shows which CONTEXT was used: 0x2222 comes from the client and 0x1111 from the block.
    EXPECT_EQ(taken.context.Rip, c.expected == fp::ExceptionSource::Client ? 0x2222u : 0x1111u) << c.label;
  }
  block->ExceptionPointers = pointersAt;
  // A default-constructed ClientReader is expected to count as no reader, so the block is used
  // even though ExceptionPointers is set.
  EXPECT_EQ(fp::TakeException(*block, fp::ClientReader()).source, fp::ExceptionSource::Block) << "no reader";
}

TEST(HandOverChecks, ReportPathsTable) {
  struct Case {
    const wchar_t* path;
    bool usable;
  } cases[] = {
      {L"C:\\Users\\a\\crash.dmp", true},
      {L"c:/forward/slashes.dmp", true},
      {L"C:\\a\\..\\b\\crash.dmp", true},
      {L"C:\\a\\.\\crash.dmp", true},
      {L"C:\\a\\\\doubled.dmp", true},
      {L"\\\\server\\share\\crash.dmp", true},
      {L"C:\\COM10.dmp", true},
      {L"C:\\console.txt", true},
      {L"", false},
      {L"crash.dmp", false},
      {L"..\\..\\crash.dmp", false},
      {L"C:crash.dmp", false},
      {L"\\rooted\\no\\drive.dmp", false},
      {L"C:\\", false},
      {L"C:\\dir\\", false},
      {L"C:\\dir\\..", false},
      {L"C:\\dir\\.", false},
      {L"C:\\dir\\. .", false},
      {L"NUL", false},
      {L"C:\\x\\nul", false},
      {L"C:\\x\\CON.txt", false},
      {L"C:\\x\\aux .log", false},
      {L"C:\\com1\\file.dmp", false},
      {L"C:\\x\\LPT9", false},
      {L"C:\\x\\CONOUT$", false},
      {L"\\\\.\\PhysicalDrive0", false},
      {L"\\\\?\\C:\\crash.dmp", false},
      {L"\\??\\C:\\crash.dmp", false},
      {L"\\\\server", false},
      {L"\\\\server\\share", false},
      {L"C:\\a\\crash.dmp:stream", false},
      {L"C:\\a\\what?.dmp", false},
      {L"C:\\a\\tab\there.dmp", false},
      {L"C:\\a\\%s%n%x.dmp", true},
  };
  // Narrow makes a failing path readable in the gtest message.
  for (const Case& c : cases) EXPECT_EQ(fp::UsableReportPath(c.path), c.usable) << Narrow(c.path);
  // "C:\" plus 255 letters is 258 characters and passes; 257 letters make 260, which with the NUL
  // exceeds MAX_PATH (260).
  EXPECT_TRUE(fp::UsableReportPath(L"C:\\" + std::wstring(255, L'a')));
  EXPECT_FALSE(fp::UsableReportPath(L"C:\\" + std::wstring(257, L'a'))) << "MAX_PATH with its NUL";
}

}  // namespace
