// The logical-address lookup, the call-form test and the return-address
// test, on fake memory images of both widths and on this process itself.
#include <gtest/gtest.h>

#include "analysis/cached_memory.h"
#include "analysis/fake_memory.h"
#include "analysis/remote_process.h"

namespace {

// Addresses that look like each width's own processes.
template <typename W>
struct Layout;
// The 32-bit layout: kModule holds the fake image, kHeap a plain mapped region, kFree is left
// unmapped by the fixture, and kKernel is the value used as an address above the user range.
template <>
struct Layout<Width32> {
  static constexpr uint64_t kModule = 0x00400000;
  static constexpr uint64_t kHeap = 0x00600000;
  static constexpr uint64_t kFree = 0x00900000;
  static constexpr uint64_t kKernel = 0x80001000;
};
// The 64-bit layout has the same roles, but kModule, kHeap and kFree all lie above 4 GiB, so
// cutting any of them to 32 bits would land on a different address.
template <>
struct Layout<Width64> {
  static constexpr uint64_t kModule = 0x140000000;
  static constexpr uint64_t kHeap = 0x000001A0000000;
  static constexpr uint64_t kFree = 0x000002A0000000;
  static constexpr uint64_t kKernel = 0xFFFF800000001000;
};

// Fixture for the typed tests: one fake process per width, with a two-section image at kModule and
// a 0x2000-byte region at kHeap.
template <typename W>
class RemoteProcessTest : public ::testing::Test {
 protected:
  using Address = typename W::Address;
  static constexpr uint64_t kModule = Layout<W>::kModule;

  // Section entries read as {virtual address, virtual size, raw size}. That puts .text at
  // +0x1000..+0x2000 and .data from +0x3000, so +0x2000..+0x3000 and +0x3400 up to the 0x6000
  // image end belong to no section.
  RemoteProcessTest() : memory(UserLimit<W>()) {
    // .text at 0x1000 (0x800 used of 0x1000 raw), .bss-like .data at 0x3000
    // whose raw size exceeds its virtual size.
    MapImage<W>(memory, kModule, 0x6000, {{0x1000, 0x800, 0x1000}, {0x3000, 0x100, 0x400}}, L"C:\\app\\client.exe");
    memory.Map(Layout<W>::kHeap, 0x2000);
  }

  // Fills every output with an 0xEEEE pattern and clears the path before the call, so a test can
  // tell a written output from one left alone.
  HRESULT LookUp(uint64_t address) {
    section = 0xEEEE;
    offset = 0xEEEEEEEE;
    base = static_cast<Address>(0xEEEE);
    path.clear();
    return GetLogicalAddressIn<W>(memory, static_cast<Address>(address), path, section, offset, base);
  }

  // Built with the width's user limit, which the kernel-address test depends on.
  FakeMemory memory;
  std::wstring path;
  DWORD section = 0, offset = 0;
  Address base = 0;
};

using Widths = ::testing::Types<Width32, Width64>;
// Runs each TYPED_TEST below once for Width32 and once for Width64.
TYPED_TEST_SUITE(RemoteProcessTest, Widths);

// Section numbers start at 1 and offsets count from the section's virtual address, so
// module+0x1564 falls in .text (VA 0x1000) and gives section 1, offset 0x564. Every failing case
// here still writes base, as 0 for free memory, the allocation base for the heap and the module
// base inside the image; only section and offset keep the pattern.
TYPED_TEST(RemoteProcessTest, LogicalAddressCases) {
  using Addr = typename TypeParam::Address;
  const uint64_t module = this->kModule;
  struct Case {
    const char* label;
    uint64_t address;
    HRESULT result;
    uint64_t base;          // expected module base output
    const wchar_t* path;    // expected path output
    DWORD section, offset;  // expected on S_OK; untouched otherwise
  };
  // A section reaches as far as its raw size: module+0x1900 is past .text's 0x800 virtual size but
  // inside its 0x1000 raw size, and .data answers +0x3200 although its virtual size is 0x100.
  const Case cases[] = {
      {"free memory: null call", 0, E_FAIL, 0, L"", 0xEEEE, 0xEEEEEEEE},
      {"free memory above the heap", Layout<TypeParam>::kFree, E_FAIL, 0, L"", 0xEEEE, 0xEEEEEEEE},
      {"heap", Layout<TypeParam>::kHeap + 0x123, E_FAIL, Layout<TypeParam>::kHeap, L"", 0xEEEE, 0xEEEEEEEE},
      {"inside the headers", module + 0x10, E_FAIL, module, L"C:\\app\\client.exe", 0xEEEE, 0xEEEEEEEE},
      {"first byte of .text", module + 0x1000, S_OK, module, L"C:\\app\\client.exe", 1, 0},
      {"inside .text", module + 0x1564, S_OK, module, L"C:\\app\\client.exe", 1, 0x564},
      {"past VirtualSize, inside SizeOfRawData", module + 0x1900, S_OK, module, L"C:\\app\\client.exe", 1, 0x900},
      {"second section", module + 0x3200, S_OK, module, L"C:\\app\\client.exe", 2, 0x200},
      {"between the sections", module + 0x2800, E_FAIL, module, L"C:\\app\\client.exe", 0xEEEE, 0xEEEEEEEE},
      {"past the last section", module + 0x5000, E_FAIL, module, L"C:\\app\\client.exe", 0xEEEE, 0xEEEEEEEE},
  };
  for (const Case& c : cases) {
    // Tags each failing expectation with its case label, since all cases share one loop.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(this->LookUp(c.address), c.result);
    // Expected bases are cast to the width's Address, the type the lookup writes.
    EXPECT_EQ(this->base, static_cast<Addr>(c.base));
    EXPECT_EQ(this->path, c.path);
    EXPECT_EQ(this->section, c.section);
    EXPECT_EQ(this->offset, c.offset);
  }
}

// Unlike the heap and free cases, an address above the user range leaves even the base at its
// pattern, so it is turned away before any output is written.
TYPED_TEST(RemoteProcessTest, AddressAboveTheUserRangeWritesNothing) {
  EXPECT_EQ(this->LookUp(Layout<TypeParam>::kKernel), E_FAIL);
  EXPECT_EQ(this->base, static_cast<typename TypeParam::Address>(0xEEEE));
  EXPECT_EQ(this->section, 0xEEEEu);
}

// Once base and path are known, the lookup fails if the NT headers cannot be read, but keeps those
// two outputs; section stays as the caller set it.
TYPED_TEST(RemoteProcessTest, UnreadableHeadersFailWithBaseAndPathKept) {
  FakeMemory image(UserLimit<TypeParam>());
  const uint64_t module = this->kModule;
  // e_lfanew pointing past the mapped image: the NT headers cannot be read.
  MapImage<TypeParam>(image, module, 0x2000, {{0x1000, 0x1000, 0x1000}}, L"C:\\odd.dll", 0x1FF0);
  std::wstring foundPath;
  // Preset to 7 so an untouched output can be told from a written one.
  DWORD foundSection = 7, foundOffset = 7;
  typename TypeParam::Address foundBase = 0;
  EXPECT_EQ(GetLogicalAddressIn<TypeParam>(image, static_cast<typename TypeParam::Address>(module + 0x1100), foundPath,
                                           foundSection, foundOffset, foundBase),
            E_FAIL);
  EXPECT_EQ(foundBase, static_cast<typename TypeParam::Address>(module));
  EXPECT_EQ(foundPath, L"C:\\odd.dll");
  EXPECT_EQ(foundSection, 7u);
}

// An unreadable section-table entry makes the lookup fail instead of being skipped. The cut copy
// refuses an address that the full image maps through its third entry.
TYPED_TEST(RemoteProcessTest, SectionTableEntryThatCannotBeReadFails) {
  FakeMemory image(UserLimit<TypeParam>());
  const uint64_t module = this->kModule;
  // Claims three sections, but the image ends inside the second entry.
  MapImage<TypeParam>(image, module, 0x1000, {{0x2000, 0x10, 0x10}, {0x3000, 0x10, 0x10}, {0x400, 0x10, 0x10}},
                      L"C:\\cut.dll");
  FakeMemory cut(UserLimit<TypeParam>());
  // The NT headers start at 0x80 in these images, the table follows them, and each
  // IMAGE_SECTION_HEADER takes 40 bytes, so the readable bytes end 20 bytes into the second entry.
  const size_t tableEnd = 0x80 + sizeof(typename TypeParam::NtHeaders) + 40 + 20;
  cut.Map(module, tableEnd);
  // The rest of the image is mapped in the same allocation but unreadable, so the module base and
  // path are still found.
  cut.Map(module + tableEnd, 0x1000 - tableEnd, module, false);
  cut.NameModule(module, L"C:\\cut.dll");
  std::vector<uint8_t> bytes(tableEnd);
  ASSERT_TRUE(image.Read(module, bytes.data(), bytes.size()));
  // Copies the headers and the readable part of the table from the full image.
  cut.Poke(module, bytes.data(), bytes.size());
  std::wstring foundPath;
  DWORD foundSection = 0, foundOffset = 0;
  typename TypeParam::Address foundBase = 0;
  EXPECT_EQ(GetLogicalAddressIn<TypeParam>(cut, static_cast<typename TypeParam::Address>(module + 0x400), foundPath,
                                           foundSection, foundOffset, foundBase),
            E_FAIL);
  // The full image answers the same address from its third entry.
  EXPECT_EQ(GetLogicalAddressIn<TypeParam>(image, static_cast<typename TypeParam::Address>(module + 0x404), foundPath,
                                           foundSection, foundOffset, foundBase),
            S_OK);
  // The third entry's virtual address is 0x400, so module+0x404 gives offset 4.
  EXPECT_EQ(foundSection, 3u);
  EXPECT_EQ(foundOffset, 4u);
}

// A byte run counts only when it is one call of exactly that length. After FF the ModRM reg field
// must be 2: 0x15, 0xD0, 0x10, 0x14, 0x55 and 0x94 have reg 2, while 0x25 and 0xE0 have 4 and 0x1D
// has 3. Mod and rm then fix the length: 0x94 is mod 2 with rm 4, so a SIB byte and four
// displacement bytes follow, seven bytes in all.
TEST(CallInstruction, Forms) {
  struct Case {
    const char* label;
    std::vector<BYTE> bytes;
    bool call;
  };
  const Case cases[] = {
      {"E8 rel32", {0xE8, 1, 2, 3, 4}, true},
      {"E8 with a sixth byte", {0xE8, 1, 2, 3, 4, 5}, false},
      {"E8 cut short", {0xE8, 1, 2, 3}, false},
      {"FF 15 disp32 (call [abs] / [rip+disp])", {0xFF, 0x15, 1, 2, 3, 4}, true},
      {"FF 15 cut short", {0xFF, 0x15, 1, 2, 3}, false},
      {"FF D0 call eax", {0xFF, 0xD0}, true},
      {"FF D0 with a byte too many", {0xFF, 0xD0, 0x90}, false},
      {"FF 25 disp32 is a jump", {0xFF, 0x25, 1, 2, 3, 4}, false},
      {"FF E0 jmp eax", {0xFF, 0xE0}, false},
      {"FF 1D far call", {0xFF, 0x1D, 1, 2, 3, 4}, false},
      {"FF 10 call [eax]", {0xFF, 0x10}, true},
      {"FF 14 24 call [esp] with SIB", {0xFF, 0x14, 0x24}, true},
      {"FF 14 without its SIB byte", {0xFF, 0x14}, false},
      {"FF 14 SIB fields never examined (base 5)", {0xFF, 0x14, 0x25}, true},
      {"FF 55 08 call [ebp+8]", {0xFF, 0x55, 0x08}, true},
      {"FF 54 24 08 call [esp+8]", {0xFF, 0x54, 0x24, 0x08}, true},
      {"FF 95 disp32 call [ebp+disp32]", {0xFF, 0x95, 1, 2, 3, 4}, true},
      {"FF 94 24 disp32 call [esp+disp32]", {0xFF, 0x94, 0x24, 1, 2, 3, 4}, true},
      {"FF 94 without SIB length", {0xFF, 0x94, 1, 2, 3, 4}, false},
      {"a single byte", {0xFF}, false},
      {"nothing", {}, false},
      {"other opcode", {0x90, 0xD0}, false},
  };
  // Each case passes its exact size, so one byte too many or too few changes the answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsCallInstruction(c.bytes.data(), c.bytes.size()), c.call);
  }
}

// The candidate counts when a call form ends exactly at it. A 0x41 or 0x48 byte in front of the
// call does not stop the match, while a jump or plain code gives false.
TYPED_TEST(RemoteProcessTest, ReturnAddressCases) {
  using Addr = typename TypeParam::Address;
  const uint64_t text = this->kModule + 0x1000;
  struct Case {
    const char* label;
    std::vector<uint8_t> code;  // bytes that end right at the candidate
    bool returnAddress;
  };
  const Case cases[] = {
      {"after E8 rel32", {0xE8, 0x10, 0x20, 0x30, 0x40}, true},
      {"after FF 15 disp32", {0xFF, 0x15, 0x10, 0x20, 0x30, 0x40}, true},
      {"after FF D0", {0xFF, 0xD0}, true},
      {"after REX.B FF D0 (call r8)", {0x41, 0xFF, 0xD0}, true},
      {"after REX.W FF 14 24", {0x48, 0xFF, 0x14, 0x24}, true},
      {"after FF 94 24 disp32", {0xFF, 0x94, 0x24, 1, 2, 3, 4}, true},
      {"after FF 25 disp32 (a jump)", {0xFF, 0x25, 0x10, 0x20, 0x30, 0x40}, false},
      {"after plain code", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, false},
  };
  // Cases sit 0x20 bytes apart from text+0x100, so the last candidate is at text+0x1E7, inside
  // .text, and no case sees bytes left by another.
  uint64_t slot = text + 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The seven bytes in front of the candidate are the span examined, as long as the longest form
    // here (FF 94 24 disp32).
    const uint64_t candidate = slot + 7;
    // Fills with 0xCC first, so the bytes in front of a short call form no call of their own.
    this->memory.Poke(candidate - 7, {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC});
    this->memory.Poke(candidate - c.code.size(), c.code.data(), c.code.size());
    EXPECT_EQ(IsReturnAddressIn<TypeParam>(this->memory, static_cast<Addr>(candidate)), c.returnAddress);
    slot += 0x20;
  }
}

// Values below 0x10000 are refused before any region query or read. A value in free memory costs
// one region query and no read, and on 64-bit a kernel-range value is refused without a read too.
TYPED_TEST(RemoteProcessTest, SmallFreeAndKernelValuesAreNoReturnAddresses) {
  using Addr = typename TypeParam::Address;
  // Clears the fake's query and read records, so the counts below cover only these calls.
  this->memory.ForgetAccesses();
  EXPECT_FALSE(IsReturnAddressIn<TypeParam>(this->memory, 0xFFFF));
  EXPECT_FALSE(IsReturnAddressIn<TypeParam>(this->memory, 0));
  EXPECT_EQ(this->memory.queries, 0) << "no region is queried below 0x10000";
  EXPECT_TRUE(this->memory.reads.empty());

  // Free memory is answered by the region query alone.
  const uint64_t free = Layout<TypeParam>::kFree + 0x1234;
  EXPECT_FALSE(IsReturnAddressIn<TypeParam>(this->memory, static_cast<Addr>(free)));
  EXPECT_TRUE(this->memory.reads.empty());

  if (sizeof(Addr) == 8) {
    EXPECT_FALSE(IsReturnAddressIn<TypeParam>(this->memory, static_cast<Addr>(Layout<TypeParam>::kKernel)));
    EXPECT_TRUE(this->memory.reads.empty());
  }
}

TYPED_TEST(RemoteProcessTest, RegionIsQueriedAtTheSixtyFourKiBoundary) {
  using Addr = typename TypeParam::Address;
  // The candidate's own 64 KiB block is free, but the code bytes in front of
  // it are not: the test goes by the rounded-down block.
  FakeMemory image(UserLimit<TypeParam>());
  const uint64_t block = Layout<TypeParam>::kHeap;  // 64 KiB aligned
  // The code page's allocation starts 64 KiB below block, so the bytes in front of the candidate
  // are readable whatever is mapped at block.
  image.Map(block - 0x1000, 0x1000, block - 0x10000);
  image.Poke(block - 2, {0xFF, 0xD0});
  image.Map(block, 0x10);  // allocated: the candidate counts
  // block is 64 KiB aligned, so it rounds down to itself, and with 0x10 bytes mapped there the
  // candidate counts.
  EXPECT_TRUE(IsReturnAddressIn<TypeParam>(image, static_cast<Addr>(block)));

  FakeMemory unallocated(UserLimit<TypeParam>());
  unallocated.Map(block - 0x1000, 0x1000, block - 0x10000);
  unallocated.Poke(block - 2, {0xFF, 0xD0});
  // Same code bytes, but nothing is mapped at block, so the rounded-down block is free and the
  // candidate is refused.
  EXPECT_FALSE(IsReturnAddressIn<TypeParam>(unallocated, static_cast<Addr>(block)));
}

// Exactly seven bytes are read in front of the candidate, and a read that touches an unreadable
// byte means no. The call at page is refused at page+2 because page-5..page-1 lie in the guard
// page; the call at page+5 is accepted at page+7, whose seven bytes are all readable.
TYPED_TEST(RemoteProcessTest, SevenByteReadIntoAnUnreadablePageFails) {
  using Addr = typename TypeParam::Address;
  FakeMemory image(UserLimit<TypeParam>());
  const uint64_t page = this->kModule + 0x2000;
  image.Map(this->kModule, 0x1000);                        // the allocation's first page
  image.Map(page - 0x1000, 0x1000, this->kModule, false);  // guard page
  image.Map(page, 0x1000, this->kModule, true);
  image.Poke(page, {0xFF, 0xD0});
  // A 2-byte call would fit, but the first five preceding bytes lie in the
  // unreadable page.
  EXPECT_FALSE(IsReturnAddressIn<TypeParam>(image, static_cast<Addr>(page + 2)));
  image.Poke(page + 5, {0xFF, 0xD0});
  EXPECT_TRUE(IsReturnAddressIn<TypeParam>(image, static_cast<Addr>(page + 7)));
}

// The Win32 side on another process (a suspended copy of this program,
// never resumed): a read that runs into a no-access page is a failure, not
// a short success.
TEST(Win32RemoteMemory, ShortReadIsFailure) {
  // The child is a second copy of this test program, started suspended so its memory can be
  // changed and read while it runs no code.
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(
      ::CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &child));
  // Ends the never-resumed child and closes both handles; called before the early FAIL and at the
  // end.
  auto end = [&] {
    ::TerminateProcess(child.hProcess, 0);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
  };
  SYSTEM_INFO system;
  ::GetSystemInfo(&system);
  const size_t page = system.dwPageSize;
  // One page high up, with nothing mapped after it. (Wine lets a remote
  // read pass through PAGE_NOACCESS and reserved pages, so the unreadable
  // page is a free one here.)
  BYTE* block = nullptr;
  // Tries 16 hints 0x10000000 apart from 0x300000000 and stops at the first one-page allocation
  // that succeeds.
  for (ULONG_PTR hint = 0x300000000ull; block == nullptr && hint < 0x400000000ull; hint += 0x10000000)
    block = static_cast<BYTE*>(::VirtualAllocEx(child.hProcess, reinterpret_cast<void*>(hint), page,
                                                MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  // FAIL() returns from the test, so the child is cleaned up first.
  if (block == nullptr) {
    end();
    FAIL() << "no memory in the child";
  }
  // FF D0 goes at the page's last two bytes and at its first two, one for each IsReturnAddress
  // check below.
  const BYTE call[] = {0xFF, 0xD0};
  SIZE_T written = 0;
  ::WriteProcessMemory(child.hProcess, block + page - 2, call, 2, &written);
  ::WriteProcessMemory(child.hProcess, block, call, 2, &written);

  Win32RemoteMemory memory(child.hProcess);
  BYTE bytes[7];
  const auto start = reinterpret_cast<ULONG_PTR>(block);
  // The page's last seven bytes are all readable, so the read succeeds in full.
  EXPECT_TRUE(memory.Read(start + page - 7, bytes, 7));
  // Starts three bytes before the end, so four bytes fall in the free page after it and the whole
  // read fails rather than returning three bytes.
  EXPECT_FALSE(memory.Read(start + page - 3, bytes, 7));
  uint64_t base = 0;
  // An address inside the page reports the page's own allocation as its base.
  EXPECT_TRUE(memory.QueryAllocationBase(start + 8, &base));
  EXPECT_EQ(base, start);
  // start+page rounds down to start's 64 KiB block, since VirtualAllocEx hands out blocks on that
  // boundary. That block is allocated, and the seven bytes before the candidate end with FF D0.
  EXPECT_TRUE(IsReturnAddress(start + page, child.hProcess)) << "the call ends right at the free page";
  EXPECT_FALSE(IsReturnAddress(start + 2, child.hProcess))
      << "a 2-byte call fits, but the 7 bytes start in the free page before";
  // Plain allocated memory belongs to no module, so no file name comes back.
  EXPECT_TRUE(memory.ModuleFileName(start).empty());
  ::VirtualFreeEx(child.hProcess, block, 0, MEM_RELEASE);
  // After the release the query still succeeds but reports an allocation base of 0.
  EXPECT_TRUE(memory.QueryAllocationBase(start, &base));
  EXPECT_EQ(base, 0u) << "released memory is free";
  end();
}

// Looks up the address of IsCallInstruction in this very process and expects it inside the
// executable's own image, with the module handle as base and the executable's file name as path.
TEST(Win32RemoteMemory, LogicalAddressOfOwnCode) {
  HANDLE process = ::GetCurrentProcess();
  const auto here = reinterpret_cast<ULONG_PTR>(&IsCallInstruction);
  std::wstring path;
  DWORD section = 0, offset = 0;
  ULONG_PTR base = 0;
  ASSERT_EQ(GetLogicalAddress(process, here, path, section, offset, base), S_OK);
  EXPECT_EQ(base, reinterpret_cast<ULONG_PTR>(::GetModuleHandleW(nullptr)));
  wchar_t own[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  // Compared without regard to case, as the two paths may differ only in letter case.
  EXPECT_EQ(_wcsicmp(path.c_str(), own), 0);
  EXPECT_EQ(section, 1u) << ".text comes first";
  EXPECT_GT(offset, 0u);
}

// Headers that claim more sections than the image holds: the table is read
// no further than the image's own size, however many entries it claims.
TYPED_TEST(RemoteProcessTest, SectionCountIsBoundedByTheImage) {
  using Addr = typename TypeParam::Address;
  const uint64_t module = this->kModule;
  typename TypeParam::NtHeaders nt;
  // Reads the real NT headers from the fixture's image and writes them back claiming 0xFFFF
  // sections.
  ASSERT_TRUE(this->memory.Read(module + 0x80, &nt, sizeof nt));
  nt.FileHeader.NumberOfSections = 0xFFFF;
  this->memory.Put(module + 0x80, nt);
  // More image memory beyond the claimed size, which must not be taken for
  // section headers.
  this->memory.Map(module + 0x6000, 0x100000, module);
  // fit is how many 40-byte entries fit between the table start and the 0x6000 image end. For
  // example, if the headers took 248 bytes, the table would start at 376 and fit would be (24576 -
  // 376) / 40 = 605.
  const uint64_t tableOffset = 0x80 + sizeof nt;
  const size_t fit = static_cast<size_t>((0x6000 - tableOffset) / sizeof(IMAGE_SECTION_HEADER));
  this->memory.ForgetAccesses();
  EXPECT_EQ(this->LookUp(module + 0x1010), S_OK) << "the real first entry still answers";
  EXPECT_EQ(this->section, 1u);
  this->memory.ForgetAccesses();
  // module+0x5800 lies in no section, so every entry that fits is tried, and the read count stays
  // within one per entry plus two.
  EXPECT_EQ(this->LookUp(module + 0x5800), E_FAIL);
  EXPECT_LE(this->memory.reads.size(), fit + 2);
  // ReadModuleLayout stops at the same bound, listing exactly fit sections and still taking the
  // module's path.
  ModuleLayout layout;
  ReadModuleLayout<TypeParam>(this->memory, static_cast<Addr>(module), layout);
  EXPECT_EQ(layout.sections.size(), fit);
  EXPECT_EQ(layout.path, L"C:\\app\\client.exe");
}

// Kept pages answer every read exactly as the process itself would: whole
// or not at all, across page and region borders.
TEST(CachedRemoteMemory, ReadsAndRegionsAsTheSource) {
  // One allocation at 0x10000: 0x10000..0x13000 readable, 0x13000..0x14000 unreadable,
  // 0x14000..0x16000 readable.
  FakeMemory source(UserLimit<Width64>());
  source.Map(0x10000, 0x3000);
  source.Map(0x13000, 0x1000, 0x10000, false);
  source.Map(0x14000, 0x2000, 0x10000);
  // Each 8-byte word gets a value computed from its address, so bytes served from the wrong place
  // would not match.
  for (uint64_t a = 0x10000; a < 0x16000; a += 8) source.Put(a, a * 0x9E3779B97F4A7C15ull);
  CachedRemoteMemory cached(source);
  struct Case {
    uint64_t address;
    size_t size;
  };
  // The cases straddle borders. 0x12FF9 plus 7 ends exactly at the unreadable page and succeeds,
  // while 0x12FFA plus 7 takes one byte of it and fails; 0xFFFC starts below the mapping and ~0-3
  // runs past the top of the address space.
  const Case cases[] = {
      {0x10000, 8},      {0x10FFC, 8},      {0x12FF9, 7}, {0x12FFA, 7}, {0x13000, 8}, {0x13FFC, 8},
      {0x14000, 0x2000}, {0x10000, 0x6000}, {0x15FFC, 8}, {0xFFFC, 8},  {0x16000, 1}, {~0ull - 3, 8},
  };
  // The second pass is served from pages kept by the first and must give the same answers.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.size << " pass " << pass);
      // Different fills, so contents are compared only when both reads succeed.
      std::vector<uint8_t> direct(c.size, 0xCC), kept(c.size, 0xDD);
      const bool directOk = source.Read(c.address, direct.data(), c.size);
      ASSERT_EQ(cached.Read(c.address, kept.data(), c.size), directOk);
      if (directOk) { EXPECT_EQ(kept, direct); }
    }
  }
  // Readable, unreadable and unmapped addresses alike; the source answers all of them.
  for (uint64_t address : {0x10000ull, 0x12345ull, 0x13800ull, 0x15FFFull, 0x20000ull, 0x8000ull}) {
    SCOPED_TRACE(address);
    RemoteRegion direct, kept;
    ASSERT_TRUE(source.QueryRegion(address, &direct));
    const size_t before = cached.regionQueries();
    ASSERT_TRUE(cached.QueryRegion(address, &kept));
    ASSERT_TRUE(cached.QueryRegion(address, &kept));
    // The repeated query must come from the kept region, so the source is asked at most once.
    EXPECT_LE(cached.regionQueries(), before + 1) << "asked once";
    EXPECT_EQ(kept.base, direct.base);
    EXPECT_EQ(kept.size, direct.size);
    EXPECT_EQ(kept.allocationBase, direct.allocationBase);
    EXPECT_EQ(kept.readable, direct.readable);
  }
  RemoteRegion region;
  EXPECT_FALSE(cached.QueryRegion(0xFFFF800000001000ull, &region)) << "above the user range";
}

}  // namespace
