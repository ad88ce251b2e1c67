/*
 * Walks a crashed thread's stack from outside by scanning for slots that hold plausible return
 * addresses, and writes one line per frame with address, module-relative offset, frame,
 * section:offset, module file, symbol and source line. WalkStackFrameIn is the step function: it
 * reads the thread block through a locator, narrows the claimed stack bounds to the allocation
 * holding the stack pointer, and uses ScanForFrame to find each next frame. WalkAndWrite drives it
 * and hands each pc and frame either to WriteFrameLine, which registers symbols per frame, or to
 * FrameLines, which keeps layouts, names and registrations. CallStackWriter keeps one symbol
 * session, handle and FrameLines across several writes.
 */
#include "analysis/stack_walk.h"

#include <winternl.h>

#include <cstring>
#include <type_traits>

#include "analysis/cached_memory.h"
#include "base/scoped_handle.h"
#include "base/str_conv.h"
#include "log/logger.h"

// Deferred loads and line numbers; names stay as the handler gives them
// (no undecoration).
const DWORD kSymbolOptions = SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES;
static_assert(SYMOPT_DEFERRED_LOADS + SYMOPT_LOAD_LINES == 0x14, "symbol options");

// Only instruction, stack and frame pointer of the build's architecture are taken; the walk reads
// nothing else from the context.
StackRegisters RegistersOf(const CONTEXT& context) {
#ifdef _WIN64
  return StackRegisters{context.Rip, context.Rsp, context.Rbp};
#else
  return StackRegisters{context.Eip, context.Esp, context.Ebp};
#endif
}

// Returns the lowest slot-aligned f in [start, end] whose next slot holds a plausible return
// address, or 0 when none is found; f is the frame and f + kSlot its return slot. Example with
// 4-byte slots: start 0x0012FF31 rounds down to 0x0012FF30, and the first value tested is at
// 0x0012FF34.
template <typename W>
typename W::Address ScanForFrame(typename W::Address start, typename W::Address end, RemoteMemory& memory) {
  using Address = typename W::Address;
  constexpr Address kSlot = sizeof(Address);
  Address f = start & ~(kSlot - 1);
  // Written as a distance so a frame near the top of the address space
  // cannot wrap around and scan from the bottom again.
  while (f <= end && end - f >= 2 * kSlot) {
    Address value = 0;
    if (ReadRemote(memory, f + kSlot, value)) {
      if (IsReturnAddressIn<W>(memory, value)) return f;
      f += kSlot;
      continue;
    }
    // Every slot of a region that cannot be read fails alike: the scan
    // goes on at the region's end instead of failing slot by slot.
    const uint64_t slot = static_cast<uint64_t>(f) + kSlot;
    RemoteRegion region;
    // The region must be unreadable and really contain slot; the checks are written as differences
    // so a region at the top of the address space cannot wrap. The jump puts the next return slot
    // at the first aligned address at or past the region's end, and a frame past end stops the
    // scan. Example, 8-byte slots: unreadable region 0x1000 to 0x3000 gives next 0x3000 and f
    // 0x2FF8.
    if (memory.QueryRegion(slot, &region) && !region.readable && region.base <= slot &&
        slot - region.base < region.size && region.base + region.size > slot) {
      const uint64_t next = (region.base + region.size + kSlot - 1) & ~static_cast<uint64_t>(kSlot - 1);
      if (next - kSlot > end) return 0;
      f = static_cast<Address>(next - kSlot);
    } else {
      // A failed query or a region claiming to be readable falls back to one slot at a time, so
      // the scan still advances.
      f += kSlot;
    }
  }
  return 0;
}

// low is the allocation base itself, so regions below the anchor are never queried; end is found
// by querying upward region by region. Each next region must start at or before at and reach past
// it, so an odd answer stops the loop instead of moving backward. Example: allocation 0x100000
// with regions reserved to 0x1FC000, guard to 0x1FD000 and committed to 0x200000; an anchor in the
// committed one gives low 0x100000, end 0x200000.
bool AllocationExtent(RemoteMemory& memory, uint64_t anchor, uint64_t* low, uint64_t* end) {
  RemoteRegion region;
  if (!memory.QueryRegion(anchor, &region) || region.allocationBase == 0 || region.size == 0) return false;
  const uint64_t allocation = region.allocationBase;
  uint64_t at = region.base + region.size;
  // The regions of one allocation follow each other upward; a stack has a
  // handful (reserved, guard, committed), and the bound keeps a strange
  // reservation from taking long.
  constexpr int kMaxRegions = 4096;
  for (int i = 0; i < kMaxRegions && at > region.base; ++i) {
    RemoteRegion next;
    if (!memory.QueryRegion(at, &next) || next.allocationBase != allocation || next.base > at ||
        next.base + next.size <= at)
      break;
    at = next.base + next.size;
  }
  *low = allocation;
  *end = at > region.base ? at : ~static_cast<uint64_t>(0);
  return true;
}

// The first call (Virtual false) sets Virtual and finds the frame at or above sp; each later call
// takes the previous return address as the new pc and scans from just above the previous frame.
// FALSE ends the walk: wrong machine or address mode, no thread block, no stack allocation, no
// frame found, or a previous frame off the stack. On TRUE, AddrReturn holds the frame's return
// slot and Params the four slots above it.
template <typename W>
BOOL WalkStackFrameIn(DWORD machine, RemoteMemory& memory, const ThreadBlockLocator& locator,
                      typename WalkTypes<W>::Frame& frame, const StackRegisters& registers) {
  using Address = typename W::Address;
  constexpr Address kSlot = sizeof(Address);
  if (machine != W::kMachine || frame.AddrFrame.Mode != AddrModeFlat) return FALSE;
  uint64_t blockAddress = 0;
  if (!locator || !locator(&blockAddress)) return FALSE;
  typename W::ThreadBlock block;
  if (!ReadRemote(memory, blockAddress, block)) return FALSE;
  Address stackBase = static_cast<Address>(block.StackBase);
  Address stackLimit = static_cast<Address>(block.StackLimit);
  auto onStack = [&](Address a) { return stackLimit <= a && a <= stackBase; };
  // The thread block belongs to the crashed process and may say anything:
  // the bounds are narrowed to the allocation holding the stack pointer (or
  // the frame pointer, when only that lies within them). A sane block's
  // bounds lie within that allocation already and stay as they are.
  const Address sp = static_cast<Address>(registers.sp);
  const Address fp = static_cast<Address>(registers.fp);
  // Zero means neither register lies within the claimed bounds; only a first call may then go on
  // with the unnarrowed bounds.
  const Address anchor = onStack(sp) ? sp : onStack(fp) ? fp : 0;
  if (anchor != 0) {
    uint64_t low = 0, end = 0;
    if (!AllocationExtent(memory, anchor, &low, &end)) return FALSE;
    // Narrowing only moves bounds inward. Example: a claimed StackBase of 0xFFFFF000 with the
    // allocation ending at 0x00130000 gives stackBase 0x00130000, so no scan runs past the
    // allocation.
    if (low > stackLimit) stackLimit = static_cast<Address>(low);
    if (end < static_cast<uint64_t>(stackBase)) stackBase = static_cast<Address>(end);
  } else if (frame.Virtual) {
    return FALSE;
  }

  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrReturn.Mode = AddrModeFlat;
  frame.Far = FALSE;
  if (!frame.Virtual) {
    frame.Virtual = TRUE;
    const Address start = static_cast<Address>(frame.AddrFrame.Offset);
    // A frame offset already on the stack is kept only when sp is off it; with sp on the stack the
    // scan from sp replaces it.
    Address found = onStack(start) ? start : 0;
    if (onStack(sp)) found = ScanForFrame<W>(sp, stackBase, memory);
    frame.AddrFrame.Offset = found;
  } else {
    const Address f = static_cast<Address>(frame.AddrFrame.Offset);
    if (!onStack(f)) return FALSE;
    // The caller's pc is the return address read from the previous frame's return slot.
    frame.AddrPC.Offset = frame.AddrReturn.Offset;
    // Scanning starts one slot above the previous frame so the same frame is not found again; with
    // two slots or fewer left below stackBase no scan runs and 0 ends the walk.
    frame.AddrFrame.Offset = stackBase - f > 2 * kSlot ? ScanForFrame<W>(f + kSlot, stackBase, memory) : 0;
  }

  // Return and parameters are zeroed so the caller sees no values left over from the previous
  // step.
  if (frame.AddrFrame.Offset == 0) {
    frame.AddrReturn.Offset = 0;
    for (auto& parameter : frame.Params) parameter = 0;
    return FALSE;
  }
  const Address at = static_cast<Address>(frame.AddrFrame.Offset);
  // Six slots in one read: saved frame slot, return slot, then four argument slots; the first is
  // not used.
  Address record[6] = {};
  if (ReadRemote(memory, at, record)) {
    frame.AddrReturn.Offset = record[1];
    for (int i = 0; i < 4; ++i) frame.Params[i] = record[2 + i];
  } else {
    // The return slot was readable when the scan found it; the argument
    // slots above it may run past the readable stack.
    Address returnAddress = 0;
    frame.AddrReturn.Offset = ReadRemote(memory, at + kSlot, returnAddress) ? returnAddress : 0;
    for (auto& parameter : frame.Params) parameter = 0;
  }
  return TRUE;
}

namespace {

// With moduleBase 0, as when no module was found, the relative column repeats pc; if constexpr
// compiles only the format of the matching width.
template <typename W>
void WriteFrameAddresses(TextSink& out, typename W::Address pc, typename W::Address moduleBase,
                         typename W::Address frameAddress, DWORD section, DWORD offset,
                         const std::wstring& modulePath) {
  using Address = typename W::Address;
  const Address relative = static_cast<Address>(pc - moduleBase);
  if constexpr (W::kDigits == 16) {
    out.Write(tp::wformat(L"%016I64X  %016I64X  %016I64X  %04X:%08X %s ", static_cast<unsigned long long>(pc),
                          static_cast<unsigned long long>(relative), static_cast<unsigned long long>(frameAddress),
                          section, offset, modulePath.c_str()));
  } else {
    out.Write(tp::wformat(L"%08X  %08X  %08X  %04X:%08X %s ", static_cast<unsigned>(pc),
                          static_cast<unsigned>(relative), static_cast<unsigned>(frameAddress), section, offset,
                          modulePath.c_str()));
  }
}

// %S prints the narrow strings in the wide format; a missing symbol or line leaves its part out,
// and the newline always ends the frame line.
void WriteFrameNames(TextSink& out, bool symbolFound, const std::string& name, uint64_t displacement, bool lineFound,
                     const std::string& file, unsigned line) {
  if (symbolFound) out.Write(tp::wformat(L"%S+%I64X", name.c_str(), static_cast<unsigned long long>(displacement)));
  if (lineFound) out.Write(tp::wformat(L" %S line %u", file.c_str(), line));
  out.Write(L"\n");
}

}  // namespace

// Register runs even when the lookup found no module, then with an empty path and base 0;
// scope_exit releases the registration after both lookups whatever they return, so each frame pays
// a full load and unload.
template <typename W>
void WriteFrameLine(TextSink& out, RemoteMemory& memory, SymbolSource& symbols, typename W::Address pc,
                    typename W::Address frameAddress) {
  using Address = typename W::Address;
  std::wstring modulePath;
  DWORD section = 0, offset = 0;
  Address moduleBase = 0;
  GetLogicalAddressIn<W>(memory, pc, modulePath, section, offset, moduleBase);
  WriteFrameAddresses<W>(out, pc, moduleBase, frameAddress, section, offset, modulePath);
  const SymbolSource::Registration registration = symbols.Register(modulePath, moduleBase);
  auto release = fp::scope_exit([&] { symbols.Release(registration); });
  std::string name;
  uint64_t displacement = 0;
  const bool symbolFound = symbols.Symbol(pc, name, displacement);
  std::string file;
  unsigned line = 0;
  const bool lineFound = symbols.Line(pc, file, line);
  WriteFrameNames(out, symbolFound, name, displacement, lineFound, file, line);
}

template <typename W>
FrameLines<W>::~FrameLines() {
  // Released in reverse order of registration.
  for (auto it = m_registrations.rbegin(); it != m_registrations.rend(); ++it) m_symbols.Release(*it);
}

// When kMaxKept layouts are held the whole cache is dropped before adding one, bounding memory at
// the cost of rereading; the returned reference is used before any later Layout call can clear it.
template <typename W>
const ModuleLayout& FrameLines<W>::Layout(RemoteMemory& memory, Address base) {
  auto found = m_layouts.find(base);
  if (found != m_layouts.end()) return found->second;
  if (m_layouts.size() >= kMaxKept) m_layouts.clear();
  ModuleLayout& layout = m_layouts[base];
  ReadModuleLayout<W>(memory, base, layout);
  return layout;
}

template <typename W>
void FrameLines<W>::Prepare(const std::wstring& modulePath, Address moduleBase) {
  const auto key = std::make_pair(modulePath, moduleBase);
  // The map serves only as a set: each (path, base) pair is registered once per FrameLines.
  if (m_prepared.count(key) != 0) return;
  // Registrations stay until the blocks end, however many there are: the
  // names of every later frame in the module depend on them.
  m_registrations.push_back(m_symbols.Register(modulePath, moduleBase));
  m_prepared.emplace(key, true);
}

template <typename W>
void FrameLines<W>::Write(TextSink& out, RemoteMemory& memory, Address pc, Address frameAddress) {
  // The logical-address lookup of the per-frame way, with each module's
  // layout read once.
  std::wstring modulePath;
  DWORD section = 0, offset = 0;
  Address moduleBase = 0;
  uint64_t allocationBase = 0;
  // A failed query leaves moduleBase 0 and the path empty, the same output as free memory.
  if (memory.QueryAllocationBase(pc, &allocationBase)) {
    moduleBase = static_cast<Address>(allocationBase);
    if (moduleBase != 0) {
      const ModuleLayout& layout = Layout(memory, moduleBase);
      modulePath = layout.path;
      if (layout.headersRead) LocateSection(layout, static_cast<Address>(pc - moduleBase), section, offset);
    }
  }
  WriteFrameAddresses<W>(out, pc, moduleBase, frameAddress, section, offset, modulePath);
  // Names are kept by pc, so a repeated or recursive frame costs no symbol lookups; the module is
  // prepared first because the lookups depend on its registration.
  auto found = m_names.find(pc);
  if (found == m_names.end()) {
    Prepare(modulePath, moduleBase);
    // Like the layouts, the name cache is emptied whole at kMaxKept.
    if (m_names.size() >= kMaxKept) m_names.clear();
    Names names;
    names.symbolFound = m_symbols.Symbol(pc, names.name, names.displacement);
    names.lineFound = m_symbols.Line(pc, names.file, names.line);
    found = m_names.emplace(pc, std::move(names)).first;
  }
  const Names& names = found->second;
  WriteFrameNames(out, names.symbolFound, names.name, names.displacement, names.lineFound, names.file, names.line);
}

namespace {

// Stops on the first FALSE or zero frame; writeLine alone decides how each frame is named.
template <typename W, typename WriteLine>
void WalkAndWrite(TextSink& out, DWORD machine, RemoteMemory& memory, const ThreadBlockLocator& locator,
                  const StackRegisters& registers, const WriteLine& writeLine) {
  using Address = typename W::Address;
  out.Write(L"\nCall stack:\n");
  out.Write(L"Address   Offset    Frame     Function      SourceFile\n");
  typename WalkTypes<W>::Frame frame = StartStackFrame<W>(registers);
  while (WalkStackFrameIn<W>(machine, memory, locator, frame, registers) && frame.AddrFrame.Offset != 0)
    writeLine(static_cast<Address>(frame.AddrPC.Offset), static_cast<Address>(frame.AddrFrame.Offset));
}

}  // namespace

// Taking FrameLines from the caller lets names, layouts and registrations carry over between
// several stacks.
template <typename W>
void WriteStackFrames(TextSink& out, DWORD machine, RemoteMemory& memory, const ThreadBlockLocator& locator,
                      FrameLines<W>& lines, const StackRegisters& registers) {
  using Address = typename W::Address;
  WalkAndWrite<W>(out, machine, memory, locator, registers,
                  [&](Address pc, Address frameAddress) { lines.Write(out, memory, pc, frameAddress); });
}

template <typename W>
void WriteStackFrames(TextSink& out, DWORD machine, RemoteMemory& memory, const ThreadBlockLocator& locator,
                      SymbolSource& symbols, const StackRegisters& registers, SymbolRegistration registration) {
  using Address = typename W::Address;
  // Any other mode uses a FrameLines that lives for this one stack and releases its registrations
  // when it goes out of scope.
  if (registration == SymbolRegistration::kPerFrame) {
    WalkAndWrite<W>(out, machine, memory, locator, registers, [&](Address pc, Address frameAddress) {
      WriteFrameLine<W>(out, memory, symbols, pc, frameAddress);
    });
  } else {
    FrameLines<W> lines(symbols);
    WriteStackFrames<W>(out, machine, memory, locator, lines, registers);
  }
}

// Explicit instantiations of both widths, since the templates are defined only in this file.
template uint32_t ScanForFrame<Width32>(uint32_t, uint32_t, RemoteMemory&);
template uint64_t ScanForFrame<Width64>(uint64_t, uint64_t, RemoteMemory&);
template BOOL WalkStackFrameIn<Width32>(DWORD, RemoteMemory&, const ThreadBlockLocator&, WalkTypes<Width32>::Frame&,
                                        const StackRegisters&);
template BOOL WalkStackFrameIn<Width64>(DWORD, RemoteMemory&, const ThreadBlockLocator&, WalkTypes<Width64>::Frame&,
                                        const StackRegisters&);
template void WriteFrameLine<Width32>(TextSink&, RemoteMemory&, SymbolSource&, uint32_t, uint32_t);
template void WriteFrameLine<Width64>(TextSink&, RemoteMemory&, SymbolSource&, uint64_t, uint64_t);
template void WriteStackFrames<Width32>(TextSink&, DWORD, RemoteMemory&, const ThreadBlockLocator&, SymbolSource&,
                                        const StackRegisters&, SymbolRegistration);
template void WriteStackFrames<Width64>(TextSink&, DWORD, RemoteMemory&, const ThreadBlockLocator&, SymbolSource&,
                                        const StackRegisters&, SymbolRegistration);
template void WriteStackFrames<Width32>(TextSink&, DWORD, RemoteMemory&, const ThreadBlockLocator&,
                                        FrameLines<Width32>&, const StackRegisters&);
template void WriteStackFrames<Width64>(TextSink&, DWORD, RemoteMemory&, const ThreadBlockLocator&,
                                        FrameLines<Width64>&, const StackRegisters&);
template class FrameLines<Width32>;
template class FrameLines<Width64>;

namespace {

#ifdef _WIN64
// The head of the record NtQueryInformationThread fills for
// ThreadBasicInformation.
struct ThreadBasicInformationRecord {
  NTSTATUS ExitStatus;
  // Only TebBaseAddress is used; the other fields keep the record's layout so the call fills it
  // correctly.
  PVOID TebBaseAddress;
  CLIENT_ID ClientId;
  KAFFINITY AffinityMask;
  LONG Priority;
  LONG BasePriority;
};
#endif

// The symbol handler on the crashed process's handle; the frame lines
// decide how long a registration lasts.
class Win32SymbolSource : public SymbolSource {
 public:
  explicit Win32SymbolSource(HANDLE process) : m_process(process) {}

  // Loads by image name first; if that yields base 0, the file is mapped locally without resolving
  // its imports and loaded again at the module's real base. The registration may carry base 0, a
  // null local image, or both.
  Registration Register(const std::wstring& modulePath, uint64_t moduleBase) override {
    Registration registration;
    const std::string image = StrConv::ToAnsi(modulePath);
    registration.base = ::SymLoadModule64(m_process, nullptr, image.c_str(), nullptr, 0, 0);
    if (registration.base == 0) {
      // Mapped into Faultpost itself so the handler can read the image from
      // here; nothing in it runs.
      registration.localImage = ::LoadLibraryExW(modulePath.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
      registration.base = ::SymLoadModule64(m_process, nullptr, image.c_str(), nullptr, moduleBase, 0);
    }
    return registration;
  }

  bool Symbol(uint64_t pc, std::string& name, uint64_t& displacement) override {
    // The name follows SYMBOL_INFO in the same buffer; 88 + 2000 bytes fit within 4096, and
    // strnlen bounded by the buffer's end keeps the copy inside it even without a NUL.
    alignas(SYMBOL_INFO) char buffer[4096] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 2000;
    DWORD64 found = 0;
    if (!::SymFromAddr(m_process, pc, &found, symbol)) return false;
    const char* end = buffer + sizeof buffer;
    name.assign(symbol->Name, strnlen(symbol->Name, static_cast<size_t>(end - symbol->Name)));
    // found is pc's distance past the symbol's start, printed after the +.
    displacement = found;
    return true;
  }

  bool Line(uint64_t pc, std::string& file, unsigned& lineNumber) override {
    IMAGEHLP_LINE line = {};
    line.SizeOfStruct = sizeof line;
    DWORD displacement = 0;
    if (!::SymGetLineFromAddr(m_process, static_cast<ULONG_PTR>(pc), &displacement, &line)) return false;
    // A null file name becomes an empty string.
    file = line.FileName ? line.FileName : "";
    lineNumber = line.LineNumber;
    return true;
  }

  void Release(const Registration& registration) override {
    // The local image is freed before the symbol module is unloaded; each step is skipped when its
    // part is absent.
    if (registration.localImage != nullptr) ::FreeLibrary(registration.localImage);
    if (registration.base != 0) ::SymUnloadModule64(m_process, registration.base);
  }

 private:
  HANDLE m_process;
};
#ifndef _WIN64
static_assert(sizeof(IMAGEHLP_LINE) == 20, "32-bit line record");
#endif
static_assert(sizeof(SYMBOL_INFO) == 88, "symbol record");

}  // namespace

// The 32-bit base is split across the descriptor: bits 24 to 31 in BaseHi, 16 to 23 in BaseMid and
// 0 to 15 in BaseLow.
uint32_t SegmentBase(const LDT_ENTRY& entry) {
  return (static_cast<uint32_t>(entry.HighWord.Bytes.BaseHi) << 24) |
         (static_cast<uint32_t>(entry.HighWord.Bytes.BaseMid) << 16) | entry.BaseLow;
}

// On x86 the FS selector names the segment whose base is the thread block; on x64 information
// class 0 (ThreadBasicInformation) gives the TEB address. False when the query fails or yields
// null.
bool LocateThreadBlock(HANDLE thread, const CONTEXT& context, uint64_t* threadBlock) {
#ifdef _WIN64
  // No FS segment descriptor to ask for on x64: the TEB, which starts with
  // the NT_TIB, comes from the thread's basic information.
  (void)context;
  ThreadBasicInformationRecord information = {};
  if (::NtQueryInformationThread(thread, static_cast<THREADINFOCLASS>(0), &information, sizeof information, nullptr) !=
      0)
    return false;
  *threadBlock = reinterpret_cast<ULONG_PTR>(information.TebBaseAddress);
  return information.TebBaseAddress != nullptr;
#else
  LDT_ENTRY entry = {};
  if (!::GetThreadSelectorEntry(thread, context.SegFs, &entry)) return false;
  *threadBlock = SegmentBase(entry);
  return true;
#endif
}

BOOL WalkStackFrame(DWORD machine, HANDLE process, HANDLE thread, NativeStackFrame* frame, const CONTEXT* context) {
  // The locator asks the thread afresh on every step, unlike FixedLocator.
  if (frame == nullptr || context == nullptr) return FALSE;
  Win32RemoteMemory memory(process);
  ThreadBlockLocator locator = [&](uint64_t* block) { return LocateThreadBlock(thread, *context, block); };
  return WalkStackFrameIn<NativeWidth>(machine, memory, locator, *frame, RegistersOf(*context));
}

namespace {

// Where the thread block lies is asked once per block: it is where the
// block is, not what it says, and the thread does not move.
ThreadBlockLocator FixedLocator(HANDLE thread, const CONTEXT& context) {
  uint64_t blockAddress = 0;
  const bool located = LocateThreadBlock(thread, context, &blockAddress);
  // Address and result are captured by value, so the locator outlives thread and context.
  return [blockAddress, located](uint64_t* block) {
    *block = blockAddress;
    return located;
  };
}

}  // namespace

struct CallStackWriter::Session {
  // Members are built in order process, symbols, lines, so lines can hold symbols and is destroyed
  // first, releasing its registrations through a live source.
  explicit Session(HANDLE handle) : process(handle), symbols(handle), lines(symbols) {}
  fp::ScopedHandle process;
  Win32SymbolSource symbols;
  FrameLines<NativeWidth> lines;
};

CallStackWriter::CallStackWriter(DWORD processId) : m_processId(processId) {}

CallStackWriter::~CallStackWriter() {
  if (!m_session) return;
  const HANDLE process = m_session->process.get();
  // The frame lines release their registrations before the handler goes,
  // and the process handle is closed last.
  fp::ScopedHandle keep(m_session->process.release());
  m_session.reset();
  ::SymCleanup(process);
}

// The first call opens the process and initialises the symbol handler; later calls reuse the
// session and open only the thread. A failure before the session exists closes the handle just
// opened, so a later call can try again.
HRESULT CallStackWriter::Write(const CONTEXT* context, DWORD threadId, TextSink& out) {
  if (context == nullptr) return E_FAIL;
  fp::ScopedHandle process;
  if (!m_session) {
    process.reset(OpenRemoteProcess(m_processId));
    if (!process) return E_FAIL;
  }
  fp::ScopedHandle thread(OpenRemoteThread(threadId));
  if (!thread) return E_FAIL;
  if (!m_session) {
    ::SymSetOptions(kSymbolOptions);
    if (!::SymInitialize(process.get(), nullptr, TRUE)) return E_FAIL;
    m_session = std::make_unique<Session>(process.release());
  }
  Win32RemoteMemory direct(m_session->process.get());
  // Each write gets a fresh page cache, so pages read for one thread are not reused for the next,
  // while the session's layouts and names carry over.
  CachedRemoteMemory memory(direct);
  WriteStackFrames<NativeWidth>(out, NativeWidth::kMachine, memory, FixedLocator(thread.get(), *context),
                                m_session->lines, RegistersOf(*context));
  return S_OK;
}

HRESULT WriteCallStack(const CONTEXT* context, DWORD processId, DWORD threadId, TextSink& out,
                       SymbolRegistration registration) {
  if (registration == SymbolRegistration::kOncePerBlock)
    return CallStackWriter(processId).Write(context, threadId, out);
  if (context == nullptr) return E_FAIL;
  fp::ScopedHandle process(OpenRemoteProcess(processId));
  if (!process) return E_FAIL;
  fp::ScopedHandle thread(OpenRemoteThread(threadId));
  if (!thread) return E_FAIL;
  ::SymSetOptions(kSymbolOptions);
  if (!::SymInitialize(process.get(), nullptr, TRUE)) return E_FAIL;
  // Declared after process, so SymCleanup runs on every return after a successful SymInitialize,
  // before the handle closes.
  auto cleanup = fp::scope_exit([&] { ::SymCleanup(process.get()); });
  Win32RemoteMemory memory(process.get());
  Win32SymbolSource symbols(process.get());
  WriteStackFrames<NativeWidth>(out, NativeWidth::kMachine, memory, FixedLocator(thread.get(), *context), symbols,
                                RegistersOf(*context), registration);
  return S_OK;
}

HRESULT WriteCallStack(const CONTEXT* context, DWORD processId, DWORD threadId, FILE* stream) {
  StreamTextSink out(stream);
  // The call leaves out registration, so the declaration's default mode applies.
  return WriteCallStack(context, processId, threadId, out);
}
