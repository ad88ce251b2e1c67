// The stack walker and the frame lines on fake stacks of both widths: where
// the first frame comes from, how frames are found by scanning, and that
// bad registers end the walk instead of sending it anywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "analysis/cached_memory.h"
#include "analysis/fake_memory.h"
#include "analysis/stack_walk.h"

namespace {

template <typename W>
struct StackLayout;
// 32-bit layout: the thread's stack is the 0x2000 bytes [kStackLimit, kStackBase), kOtherStack is
// another thread's stack, and the thread block at kThreadBlock carries the two bounds.
template <>
struct StackLayout<Width32> {
  static constexpr uint64_t kModule = 0x00400000;
  static constexpr uint64_t kStackLimit = 0x0012E000;
  static constexpr uint64_t kStackBase = 0x00130000;
  static constexpr uint64_t kOtherStack = 0x0022E000;
  static constexpr uint64_t kThreadBlock = 0x7FFDE000;
  static constexpr uint64_t kHeap = 0x00600000;
  static constexpr uint64_t kKernel = 0x80001000;
};
// Same roles on 64-bit, again with a 0x2000-byte stack below kStackBase.
template <>
struct StackLayout<Width64> {
  static constexpr uint64_t kModule = 0x140000000;
  static constexpr uint64_t kStackLimit = 0x21E000;
  static constexpr uint64_t kStackBase = 0x220000;
  static constexpr uint64_t kOtherStack = 0x41E000;
  static constexpr uint64_t kThreadBlock = 0x7FFFFFFDE000;
  static constexpr uint64_t kHeap = 0x1A0000000;
  static constexpr uint64_t kKernel = 0xFFFF800000001000;
};

// Answers for a few known addresses; counts registrations so every one is
// seen released again.
class FakeSymbols : public SymbolSource {
 public:
  // The answer for one exact program counter; an empty file means no line information.
  struct Known {
    std::string name;
    uint64_t displacement;
    std::string file;
    unsigned line;
  };
  // Keyed by exact address, so Symbol and Line answer only addresses put here.
  std::map<uint64_t, Known> known;
  // The path and base of each Register call, in call order.
  std::vector<std::pair<std::wstring, uint64_t>> registered;
  // Goes up on each Register and down on each Release; WalkIn expects zero after every walk.
  int outstanding = 0;

  // Hands back a registration carrying only the base; nothing is loaded.
  Registration Register(const std::wstring& path, uint64_t base) override {
    registered.emplace_back(path, base);
    ++outstanding;
    Registration r;
    r.base = base;
    return r;
  }
  bool Symbol(uint64_t pc, std::string& name, uint64_t& displacement) override {
    auto it = known.find(pc);
    if (it == known.end()) return false;
    name = it->second.name;
    displacement = it->second.displacement;
    return true;
  }
  bool Line(uint64_t pc, std::string& file, unsigned& line) override {
    auto it = known.find(pc);
    if (it == known.end() || it->second.file.empty()) return false;
    file = it->second.file;
    line = it->second.line;
    return true;
  }
  void Release(const Registration&) override { --outstanding; }
};

// A free-function copy of the fixture's ReturnAddress, so FillMixedStack can place the same
// values. On 32-bit, k = 2 gives 0x400000 + 0x1000 + 0x200 + 5 = 0x401205.
template <typename W>
uint64_t StackWalkTest_ReturnAddress(int k) {
  return StackLayout<W>::kModule + 0x1000 + 0x100 * static_cast<uint64_t>(k) + 5;
}

// Fixture for the walk tests: one image with ten E8 call sites, this thread's stack, a second
// stack, a heap page, and a thread block that the locator always points to.
template <typename W>
class StackWalkTest : public ::testing::Test {
 protected:
  using Address = typename W::Address;
  using Frame = typename WalkTypes<W>::Frame;
  using L = StackLayout<W>;
  // One stack slot is one pointer, 4 or 8 bytes.
  static constexpr uint64_t kSlot = sizeof(Address);

  StackWalkTest() : memory(UserLimit<W>()) {
    // The single section covers +0x1000..+0x5000, which holds every call site (up to +0x1900) and
    // Pc at +0x1F00.
    MapImage<W>(memory, L::kModule, 0x8000, {{0x1000, 0x4000, 0x4000}}, L"C:\\app\\client.exe");
    // Ten call sites; each return address is the byte after an E8 call.
    for (int k = 0; k < 10; ++k) memory.Poke(CallSite(k), {0xE8, 0, 0, 0, 0});
    memory.Map(L::kStackLimit, static_cast<size_t>(L::kStackBase - L::kStackLimit));
    memory.Map(L::kOtherStack, 0x2000);
    memory.Map(L::kHeap, 0x1000);
    memory.Map(L::kThreadBlock, 0x1000);
    typename W::ThreadBlock block = {};
    block.StackBase = static_cast<Address>(L::kStackBase);
    block.StackLimit = static_cast<Address>(L::kStackLimit);
    memory.Put(L::kThreadBlock, block);
    // Always succeeds and reports the thread block written just above.
    locator = [](uint64_t* address) {
      *address = L::kThreadBlock;
      return true;
    };
  }

  // Call sites sit 0x100 apart from .text's start, and each return address is five bytes on, just
  // past the E8 rel32.
  static uint64_t CallSite(int k) { return L::kModule + 0x1000 + 0x100 * static_cast<uint64_t>(k); }
  static uint64_t ReturnAddress(int k) { return CallSite(k) + 5; }
  // A program counter in .text beyond every call site, standing for where the thread stopped.
  static uint64_t Pc() { return L::kModule + 0x1F00; }
  // Writes one pointer-sized value, cut to the width.
  void Slot(uint64_t address, uint64_t value) { memory.Put(address, static_cast<Address>(value)); }

  Frame StartFrame(const StackRegisters& registers) { return StartStackFrame<W>(registers); }

  // One walk step with the fixture's memory and locator, on the width's own machine type.
  BOOL Step(Frame& frame, const StackRegisters& registers) {
    return WalkStackFrameIn<W>(W::kMachine, memory, locator, frame, registers);
  }

  std::wstring Walk(const StackRegisters& registers,
                    SymbolRegistration registration = SymbolRegistration::kOncePerBlock) {
    return WalkIn(memory, registers, registration);
  }
  // Writes the whole stack text for these registers, then checks that every registration made
  // during the walk was released.
  std::wstring WalkIn(RemoteMemory& source, const StackRegisters& registers,
                      SymbolRegistration registration = SymbolRegistration::kOncePerBlock) {
    StringTextSink out;
    WriteStackFrames<W>(out, W::kMachine, source, locator, symbols, registers, registration);
    EXPECT_EQ(symbols.outstanding, 0);
    return out.text();
  }
  void SetThreadBlock(uint64_t stackBase, uint64_t stackLimit) {
    typename W::ThreadBlock block = {};
    block.StackBase = static_cast<Address>(stackBase);
    block.StackLimit = static_cast<Address>(stackLimit);
    memory.Put(L::kThreadBlock, block);
  }

  // Keeps only frame lines, dropping blank lines, the "Call stack:" heading and the column heading
  // that starts with "Address ".
  static std::vector<std::wstring> FrameLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wstringstream stream(text);
    std::wstring line;
    while (std::getline(stream, line))
      if (!line.empty() && line != L"Call stack:" && line.rfind(L"Address ", 0) != 0) lines.push_back(line);
    return lines;
  }
  // Reads the whitespace-separated field at index as hexadecimal: 0 is the address, 1 the offset,
  // 2 the frame.
  static uint64_t Column(const std::wstring& line, int index) {
    std::wstringstream stream(line);
    std::wstring field;
    for (int i = 0; i <= index; ++i) stream >> field;
    return std::stoull(field, nullptr, 16);
  }

  FakeMemory memory;
  ThreadBlockLocator locator;
  FakeSymbols symbols;
};

using Widths = ::testing::Types<Width32, Width64>;
TYPED_TEST_SUITE(StackWalkTest, Widths);

// A stack pointer in the kernel range lies outside the thread's bounds, so the first frame is read
// at ebp. The return address is one slot above ebp, followed by four parameters.
TYPED_TEST(StackWalkTest, EspOutsideTheStackFallsBackToEbp) {
  using SL = StackLayout<TypeParam>;
  const uint64_t slot = this->kSlot;
  const uint64_t ebp = SL::kStackLimit + 0x800;
  this->Slot(ebp + slot, this->ReturnAddress(1));
  for (int i = 0; i < 4; ++i) this->Slot(ebp + (2 + i) * slot, 0x11 + i);
  const StackRegisters registers{this->Pc(), SL::kKernel, ebp};
  auto frame = this->StartFrame(registers);
  ASSERT_TRUE(this->Step(frame, registers));
  EXPECT_EQ(frame.AddrFrame.Offset, ebp);
  EXPECT_EQ(frame.AddrPC.Offset, this->Pc());
  EXPECT_EQ(frame.AddrReturn.Offset, this->ReturnAddress(1));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frame.Params[i], 0x11u + i);
  EXPECT_TRUE(frame.Virtual);
  EXPECT_EQ(frame.AddrReturn.Mode, AddrModeFlat);
}

// The program counter gets the only line. The return address found above sp only anchors it, so
// the frame column is one slot below the return slot.
TYPED_TEST(StackWalkTest, OneReturnAddressAboveEspGivesOneLineForEip) {
  using SL = StackLayout<TypeParam>;
  const uint64_t sp = SL::kStackLimit + 0x400;
  this->Slot(sp + 0x100, this->ReturnAddress(2));
  const std::wstring text = this->Walk({this->Pc(), sp, 0});
  const auto lines = this->FrameLines(text);
  ASSERT_EQ(lines.size(), 1u) << std::string(text.begin(), text.end());
  EXPECT_EQ(this->Column(lines[0], 0), this->Pc());
  EXPECT_EQ(this->Column(lines[0], 2), sp + 0x100 - this->kSlot) << "frame sits one slot below the return slot";
  EXPECT_EQ(text.find(L"\nCall stack:\nAddress   Offset    Frame     Function      SourceFile\n"), 0u);
}

// A stack pointer two bytes past a slot boundary is rounded down to that boundary before scanning.
TYPED_TEST(StackWalkTest, UnalignedStartIsRoundedDown) {
  using SL = StackLayout<TypeParam>;
  const uint64_t aligned = SL::kStackLimit + 0x400;
  this->Slot(aligned + this->kSlot, this->ReturnAddress(3));
  const StackRegisters registers{this->Pc(), aligned + 2, 0};
  auto frame = this->StartFrame(registers);
  ASSERT_TRUE(this->Step(frame, registers));
  EXPECT_EQ(frame.AddrFrame.Offset, aligned);
  EXPECT_EQ(frame.AddrReturn.Offset, this->ReturnAddress(3));
}

// The scan returns one slot below the first slot holding a return address. Here sp + 2 slots holds
// it, so sp + 1 slot comes back. The value in free memory is refused by its region alone, so the
// seven bytes before it are never read.
TYPED_TEST(StackWalkTest, SlotInFreeMemoryIsSkippedWithoutReadingCode) {
  using SL = StackLayout<TypeParam>;
  const uint64_t sp = SL::kStackLimit + 0x400;
  const uint64_t freeValue = SL::kHeap + 0x100000;
  this->Slot(sp + this->kSlot, freeValue);
  this->Slot(sp + 2 * this->kSlot, this->ReturnAddress(4));
  this->memory.ForgetAccesses();
  EXPECT_EQ(ScanForFrame<TypeParam>(static_cast<typename TypeParam::Address>(sp),
                                    static_cast<typename TypeParam::Address>(SL::kStackBase), this->memory),
            sp + this->kSlot);
  EXPECT_FALSE(this->memory.WasRead(freeValue - 7));
  EXPECT_TRUE(this->memory.WasRead(this->ReturnAddress(4) - 7));
}

// Each line pairs a program counter with the next return slot found: Pc with slots[0], then
// ReturnAddress(i-1) with slots[i]. ReturnAddress(4), in the last slot, is never a line's address.
// The heap pointer, stack pointer and small number are passed over.
TYPED_TEST(StackWalkTest, WalkListsEveryReturnAddressButTheLast) {
  using SL = StackLayout<TypeParam>;
  const uint64_t slot = this->kSlot;
  const uint64_t sp = SL::kStackLimit + 0x200;
  // Live and stale return addresses alike, with other values between.
  const uint64_t slots[] = {sp + 3 * slot, sp + 9 * slot, sp + 10 * slot, sp + 40 * slot, sp + 41 * slot};
  for (size_t i = 0; i < 5; ++i) this->Slot(slots[i], this->ReturnAddress(static_cast<int>(i)));
  this->Slot(sp + 5 * slot, SL::kHeap + 8);        // heap pointer: no call before it
  this->Slot(sp + 6 * slot, SL::kStackLimit + 8);  // stack pointer
  this->Slot(sp + 7 * slot, 0x1234);               // small number
  // Displacement 0x14 prints as +14. The caller has no source file, so its line carries no source
  // text.
  this->symbols.known[this->Pc()] = {"crash_here", 0x14, "Z:\\src\\a.cpp", 32};
  this->symbols.known[this->ReturnAddress(0)] = {"caller", 0x39, "", 0};

  const auto lines = this->FrameLines(this->Walk({this->Pc(), sp, 0}));
  ASSERT_EQ(lines.size(), 5u);
  const uint64_t expectedPc[] = {this->Pc(), this->ReturnAddress(0), this->ReturnAddress(1), this->ReturnAddress(2),
                                 this->ReturnAddress(3)};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(this->Column(lines[i], 0), expectedPc[i]);
    EXPECT_EQ(this->Column(lines[i], 2), slots[i] - slot);
  }
  EXPECT_NE(lines[0].find(L" C:\\app\\client.exe crash_here+14 Z:\\src\\a.cpp line 32"), std::wstring::npos);
  EXPECT_NE(lines[1].find(L" C:\\app\\client.exe caller+39"), std::wstring::npos);
  EXPECT_EQ(lines[1].find(L" line "), std::wstring::npos) << "no line information, no source text";
  EXPECT_EQ(this->symbols.registered.size(), 1u) << "five frames in one module: registered once for the block";
  EXPECT_EQ(this->symbols.registered[0].first, L"C:\\app\\client.exe");
  EXPECT_EQ(this->symbols.registered[0].second, SL::kModule);
}

// Each bad register pair makes the first step fail with the frame and return offsets at zero, and
// the whole walk prints no frame line. The other thread's stack holds return addresses that would
// give lines if it were scanned.
TYPED_TEST(StackWalkTest, BadRegistersEndTheWalkAtOnce) {
  using SL = StackLayout<TypeParam>;
  const uint64_t slot = this->kSlot;
  // The other thread's stack is full of plausible return addresses; it must
  // never be scanned for this thread.
  for (int i = 1; i < 8; ++i) this->Slot(SL::kOtherStack + 0x100 + i * slot, this->ReturnAddress(i));
  // An unreadable page, for the "unreadable page" case.
  this->memory.Map(SL::kHeap + 0x10000, 0x1000, 0, false);
  struct Case {
    const char* label;
    uint64_t sp, fp;
  };
  const Case cases[] = {
      {"both zero", 0, 0},
      {"kernel range", SL::kKernel, SL::kKernel + 0x100},
      {"unreadable page", SL::kHeap + 0x10000, SL::kHeap + 0x10010},
      {"another thread's stack", SL::kOtherStack + 0x100, SL::kOtherStack + 0x180},
      {"just above the stack base", SL::kStackBase + slot, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const StackRegisters registers{this->Pc(), c.sp, c.fp};
    auto frame = this->StartFrame(registers);
    EXPECT_FALSE(this->Step(frame, registers));
    EXPECT_EQ(frame.AddrFrame.Offset, 0u);
    EXPECT_EQ(frame.AddrReturn.Offset, 0u);
    EXPECT_TRUE(this->FrameLines(this->Walk(registers)).empty());
  }
}

// When the stack bounds cannot be found, or the machine or address mode is not the one handled,
// the step fails and leaves the record as StartFrame made it.
TYPED_TEST(StackWalkTest, NoBoundsNoStep) {
  using SL = StackLayout<TypeParam>;
  const StackRegisters registers{this->Pc(), SL::kStackLimit + 0x100, SL::kStackLimit + 0x200};
  struct Case {
    const char* label;
    DWORD machine;
    ThreadBlockLocator locator;
    bool segmentedMode;
  };
  const Case cases[] = {
      {"locator fails", TypeParam::kMachine, [](uint64_t*) { return false; }, false},
      {"thread block unreadable", TypeParam::kMachine,
       [](uint64_t* a) {
         *a = SL::kKernel;
         return true;
       },
       false},
      {"other machine", IMAGE_FILE_MACHINE_IA64, this->locator, false},
      {"frame address not flat", TypeParam::kMachine, this->locator, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto frame = this->StartFrame(registers);
    // Only the frame address is switched to 16:16 mode.
    if (c.segmentedMode) frame.AddrFrame.Mode = AddrMode1616;
    const auto expected = frame;
    EXPECT_FALSE(WalkStackFrameIn<TypeParam>(c.machine, this->memory, c.locator, frame, registers));
    // The record is not touched.
    EXPECT_EQ(frame.AddrPC.Offset, expected.AddrPC.Offset);
    EXPECT_EQ(frame.AddrFrame.Offset, expected.AddrFrame.Offset);
    EXPECT_EQ(frame.AddrReturn.Offset, expected.AddrReturn.Offset);
    EXPECT_EQ(frame.AddrReturn.Mode, expected.AddrReturn.Mode);
    EXPECT_EQ(frame.Virtual, expected.Virtual);
  }
}

// With the return address in the last slot, the frame sits two slots below the base and the four
// parameter slots would lie at and above the base. They come back as zero instead of failing the
// step.
TYPED_TEST(StackWalkTest, FrameAtTheTopOfTheStackKeepsItsReturnAddress) {
  using SL = StackLayout<TypeParam>;
  const uint64_t slot = this->kSlot;
  // The last slot below the base holds the return address: the six-slot
  // record runs past the readable stack.
  this->Slot(SL::kStackBase - slot, this->ReturnAddress(5));
  const StackRegisters registers{this->Pc(), SL::kStackBase - 0x40, 0};
  auto frame = this->StartFrame(registers);
  ASSERT_TRUE(this->Step(frame, registers));
  EXPECT_EQ(frame.AddrFrame.Offset, SL::kStackBase - 2 * slot);
  EXPECT_EQ(frame.AddrReturn.Offset, this->ReturnAddress(5));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frame.Params[i], 0u);
  EXPECT_FALSE(this->Step(frame, registers)) << "no room for another frame below the base";
}

// A frame already past the stack base ends the walk: the step fails and leaves the PC and frame
// offsets as they were.
TYPED_TEST(StackWalkTest, LaterStepOutsideTheBoundsStops) {
  using SL = StackLayout<TypeParam>;
  const StackRegisters registers{this->Pc(), SL::kStackLimit + 0x100, 0};
  auto frame = this->StartFrame(registers);
  frame.Virtual = TRUE;
  frame.AddrFrame.Offset = static_cast<typename TypeParam::Address>(SL::kStackBase + 0x100);
  frame.AddrReturn.Offset = static_cast<typename TypeParam::Address>(this->ReturnAddress(1));
  auto expected = frame;
  expected.AddrPC.Mode = AddrModeFlat;
  expected.AddrReturn.Mode = AddrModeFlat;
  EXPECT_FALSE(this->Step(frame, registers));
  EXPECT_EQ(frame.AddrPC.Offset, expected.AddrPC.Offset) << "left as it is";
  EXPECT_EQ(frame.AddrFrame.Offset, expected.AddrFrame.Offset);
}

// Starting 0x10 below the highest address, the scan must give up after a few reads instead of
// wrapping to low addresses.
TYPED_TEST(StackWalkTest, ScanNearTheTopOfTheAddressSpaceEnds) {
  using Addr = typename TypeParam::Address;
  const Addr top = static_cast<Addr>(~static_cast<Addr>(0));
  this->memory.ForgetAccesses();
  EXPECT_EQ(ScanForFrame<TypeParam>(static_cast<Addr>(top - 0x10), top, this->memory), 0u);
  EXPECT_LE(this->memory.reads.size(), 3u) << "the scan must not wrap around to the bottom";
}

// Each line shows the address, its offset from the module or allocation base, the frame,
// section:offset, path, symbol+displacement and source line, in hex padded to the width. Heap code
// gives offset 0x40 from the heap allocation and no path, while free memory has base 0, so its
// offset is the address itself.
TYPED_TEST(StackWalkTest, FrameLineLayout) {
  using SL = StackLayout<TypeParam>;
  const uint64_t pc = SL::kModule + 0x1564;
  this->symbols.known[pc] = {"sample_crash_null_write", 0x14, "Z:\\work\\sample.cpp", 32};
  const uint64_t heapPc = SL::kHeap + 0x40;
  const uint64_t freePc = 0x123456;
  StringTextSink out;
  WriteFrameLine<TypeParam>(out, this->memory, this->symbols, static_cast<typename TypeParam::Address>(pc),
                            static_cast<typename TypeParam::Address>(SL::kStackLimit + 0x7F0));
  WriteFrameLine<TypeParam>(out, this->memory, this->symbols, static_cast<typename TypeParam::Address>(heapPc),
                            static_cast<typename TypeParam::Address>(SL::kStackLimit + 0x800));
  WriteFrameLine<TypeParam>(out, this->memory, this->symbols, static_cast<typename TypeParam::Address>(freePc),
                            static_cast<typename TypeParam::Address>(SL::kStackLimit + 0x810));
  std::wstring expected;
  if (sizeof(typename TypeParam::Address) == 4) {
    expected =
        L"00401564  00001564  0012E7F0  0001:00000564 C:\\app\\client.exe sample_crash_null_write+14 "
        L"Z:\\work\\sample.cpp line 32\n"
        L"00600040  00000040  0012E800  0000:00000000  \n"
        L"00123456  00123456  0012E810  0000:00000000  \n";
  } else {
    expected =
        L"0000000140001564  0000000000001564  000000000021E7F0  0001:00000564 C:\\app\\client.exe "
        L"sample_crash_null_write+14 Z:\\work\\sample.cpp line 32\n"
        L"00000001A0000040  0000000000000040  000000000021E800  0000:00000000  \n"
        L"0000000000123456  0000000000123456  000000000021E810  0000:00000000  \n";
  }
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(this->symbols.outstanding, 0);
  // Each WriteFrameLine call makes its own registration, even for the heap allocation, which gets
  // an empty path.
  ASSERT_EQ(this->symbols.registered.size(), 3u);
  EXPECT_EQ(this->symbols.registered[1].first, L"") << "heap memory belongs to no module";
  EXPECT_EQ(this->symbols.registered[1].second, SL::kHeap);
}

// A stack with frames in two modules, in heap memory and in free memory,
// and the same return addresses several times over, as a recursion leaves
// them.
template <typename W>
void FillMixedStack(FakeMemory& memory, uint64_t sp, uint64_t otherModule, uint64_t heap) {
  using Addr = typename W::Address;
  const uint64_t slot = sizeof(Addr);
  MapImage<W>(memory, otherModule, 0x4000, {{0x1000, 0x1000, 0x1000}}, L"C:\\app\\other.dll");
  memory.Poke(otherModule + 0x1200, {0xFF, 0xD0});
  memory.Poke(heap + 0x300, {0xE8, 0, 0, 0, 0});
  const uint64_t values[] = {StackWalkTest_ReturnAddress<W>(0),
                             otherModule + 0x1202,
                             heap + 0x305,
                             StackWalkTest_ReturnAddress<W>(1),
                             StackWalkTest_ReturnAddress<W>(1),
                             otherModule + 0x1202,
                             StackWalkTest_ReturnAddress<W>(0),
                             0x1234};
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i)
    memory.Put(sp + (3 + 5 * i) * slot, static_cast<Addr>(values[i]));
}

// Line pcs are Pc, RA(0), other.dll, heap, RA(1), RA(1), other.dll, while the seventh value,
// RA(0), only anchors the last line. Per-frame mode registers once per line, seven times.
// Per-block mode registers each base once in first-seen order: client.exe, other.dll, the heap.
TYPED_TEST(StackWalkTest, BothRegistrationWaysWriteTheSameText) {
  using SL = StackLayout<TypeParam>;
  const uint64_t other = SL::kModule + 0x100000;
  const uint64_t sp = SL::kStackLimit + 0x200;
  FillMixedStack<TypeParam>(this->memory, sp, other, SL::kHeap);
  this->symbols.known[this->Pc()] = {"crash_here", 0x14, "Z:\\src\\a.cpp", 32};
  this->symbols.known[this->ReturnAddress(1)] = {"recurse", 0x20, "Z:\\src\\a.cpp", 40};
  this->symbols.known[other + 0x1202] = {"other_call", 0x2, "", 0};

  const StackRegisters registers{this->Pc(), sp, 0};
  const std::wstring perFrame = this->Walk(registers, SymbolRegistration::kPerFrame);
  const size_t perFrameRegistrations = this->symbols.registered.size();
  this->symbols.registered.clear();
  const std::wstring perBlock = this->Walk(registers);
  EXPECT_EQ(perBlock, perFrame);
  // Seven return addresses: the program counter's line and six more.
  EXPECT_EQ(this->FrameLines(perBlock).size(), 7u);
  EXPECT_EQ(perFrameRegistrations, 7u);
  // client.exe, other.dll and the heap allocation, each once.
  ASSERT_EQ(this->symbols.registered.size(), 3u);
  EXPECT_EQ(this->symbols.registered[1].first, L"C:\\app\\other.dll");
  EXPECT_EQ(this->symbols.registered[1].second, other);

  // Pages kept by the block find the same frames as reads slot by slot.
  CachedRemoteMemory cached(this->memory);
  EXPECT_EQ(this->WalkIn(cached, registers), perFrame);
  EXPECT_LT(cached.pageReads(), 12u);
}

// Over-wide thread-block bounds are cut back to the stack's own allocation. The walk gives the
// same three lines and reads nothing outside the image, the thread block and [kStackLimit,
// kStackBase).
TYPED_TEST(StackWalkTest, ThreadBlockBoundsAreNarrowedToTheStackAllocation) {
  using SL = StackLayout<TypeParam>;
  const uint64_t slot = this->kSlot;
  const uint64_t sp = SL::kStackLimit + 0x200;
  this->Slot(sp + 3 * slot, this->ReturnAddress(0));
  this->Slot(sp + 9 * slot, this->ReturnAddress(1));
  this->Slot(sp + 30 * slot, this->ReturnAddress(2));
  // Right below and right above the stack: other allocations full of
  // plausible return addresses, which no walk of this thread may list.
  const uint64_t below = SL::kStackLimit - 0x2000, above = SL::kStackBase;
  // Separate allocations touching the stack on both sides, filled with return addresses.
  this->memory.Map(below, 0x2000);
  this->memory.Map(above, 0x2000);
  for (int i = 0; i < 0x2000 / static_cast<int>(slot); ++i) {
    this->Slot(below + i * slot, this->ReturnAddress(7));
    this->Slot(above + i * slot, this->ReturnAddress(8));
  }
  const StackRegisters registers{this->Pc(), sp, 0};
  const std::wstring sane = this->Walk(registers);
  ASSERT_EQ(this->FrameLines(sane).size(), 3u);
  const uint64_t top = sizeof(typename TypeParam::Address) == 4 ? 0x7FFF0000ull : 0x7FFFFFFF0000ull;
  struct Case {
    const char* label;
    uint64_t stackBase, stackLimit;
  };
  const Case cases[] = {
      {"huge base, tiny limit", top, 0x10000},
      {"base above the stack", SL::kStackBase + 0x2000, SL::kStackLimit},
      {"limit below the stack", SL::kStackBase, below},
      {"highest address as base", sizeof(typename TypeParam::Address) == 4 ? 0xFFFFFFFFull : ~0ull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    this->SetThreadBlock(c.stackBase, c.stackLimit);
    this->memory.ForgetAccesses();
    EXPECT_EQ(this->Walk(registers), sane);
    // Every read must hit the image, the thread block itself or the stack.
    for (const auto& read : this->memory.reads) {
      const bool code = read.first >= SL::kModule && read.first < SL::kModule + 0x8000;
      const bool thread = read.first == SL::kThreadBlock;
      const bool stack = read.first >= SL::kStackLimit && read.first < SL::kStackBase;
      EXPECT_TRUE(code || thread || stack) << std::hex << read.first;
    }
    // The frame pointer anchors the walk when the stack pointer lies
    // outside the claimed bounds (a kernel address lies within the widest).
    if (c.stackBase < SL::kKernel) {
      // With the stack pointer in the kernel range, starting from the frame pointer sp + 3 slots
      // still gives the same three lines.
      const StackRegisters byFrame{this->Pc(), SL::kKernel, sp + 3 * slot};
      EXPECT_EQ(this->FrameLines(this->Walk(byFrame)).size(), 3u);
    }
  }
}

// The scan crosses an 8 MiB unreadable range inside its bounds with one failed read instead of one
// per slot. The limit of 2 * 0x1000 / slot + 8 allows a read per slot of the two readable pages
// plus a few, while the hole alone holds 8 MiB / slot slots.
TYPED_TEST(StackWalkTest, UnreadableRangeIsPassedOverWhole) {
  using Addr = typename TypeParam::Address;
  const uint64_t slot = this->kSlot;
  // One allocation: a readable page, 8 MiB that cannot be read, and a
  // readable page on top holding the only return address.
  const uint64_t low = sizeof(Addr) == 4 ? 0x01000000 : 0x3000000000ull;
  const uint64_t hole = 8u << 20;
  this->memory.Map(low, 0x1000, low);
  this->memory.Map(low + 0x1000, static_cast<size_t>(hole), low, false);
  this->memory.Map(low + 0x1000 + hole, 0x1000, low);
  // The base is the top of the upper readable page. The return address sits 0x100 below it, so the
  // frame comes back one slot lower still.
  const uint64_t base = low + 0x2000 + hole;
  this->Slot(base - 0x100, this->ReturnAddress(3));
  this->SetThreadBlock(base, low);
  this->memory.ForgetAccesses();
  EXPECT_EQ(ScanForFrame<TypeParam>(static_cast<Addr>(low + 0x10), static_cast<Addr>(base), this->memory),
            base - 0x100 - slot);
  EXPECT_LT(this->memory.reads.size(), 2 * 0x1000 / slot + 8) << "the hole costs one failed read";

  // Through the cache each page is read once: the bottom page, the hole's single failed read, the
  // top page and the code before the return address.
  CachedRemoteMemory cached(this->memory);
  this->memory.ForgetAccesses();
  EXPECT_EQ(ScanForFrame<TypeParam>(static_cast<Addr>(low + 0x10), static_cast<Addr>(base), cached),
            base - 0x100 - slot);
  EXPECT_LE(this->memory.reads.size(), 6u) << "a page read each: bottom, hole, top, code";
}

// The base is BaseHi << 24 | BaseMid << 16 | BaseLow, so 0x12, 0x00 and 0x0034 give 0x12000034.
TEST(SegmentBase, FromTheDescriptorFields) {
  struct Case {
    BYTE baseHi, baseMid;
    WORD baseLow;
    uint32_t expected;
  };
  const Case cases[] = {
      {0x7F, 0xFD, 0xE000, 0x7FFDE000u}, {0x00, 0x00, 0x0000, 0u},          {0xFF, 0xFF, 0xFFFF, 0xFFFFFFFFu},
      {0x00, 0x3B, 0x0000, 0x003B0000u}, {0x12, 0x00, 0x0034, 0x12000034u},
  };
  for (const Case& c : cases) {
    LDT_ENTRY entry;
    std::memset(&entry, 0xA5, sizeof entry);  // limit and flags play no part
    entry.HighWord.Bytes.BaseHi = c.baseHi;
    entry.HighWord.Bytes.BaseMid = c.baseMid;
    entry.BaseLow = c.baseLow;
    EXPECT_EQ(SegmentBase(entry), c.expected) << std::hex << c.expected;
  }
}

}  // namespace
