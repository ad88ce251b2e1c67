/*
 * Reads a crashed process's module headers, maps addresses to module, section and offset, and
 * tests stack values for being return addresses, all through the abstract RemoteMemory so tests
 * can substitute a memory image. ReadModuleLayout fills a ModuleLayout from the DOS header, NT
 * headers and section table, LocateSection searches that layout, and GetLogicalAddressIn chains an
 * allocation-base query, the layout read and the search. IsReturnAddressIn checks that the value
 * lies in allocated memory and that some call encoding ends just before it. Win32RemoteMemory
 * supplies the real reads over a caller-owned handle, and the native wrappers at the end pick
 * NativeWidth for this build.
 */
#include "analysis/remote_process.h"

#include <psapi.h>

#include <algorithm>

#include "analysis/cached_memory.h"

// Every field is reset first, so a reused layout never keeps another module's sections; each
// failure returns with what was filled so far: an empty path means no module, a path with
// headersRead false means the NT headers could not be read.
template <typename W>
void ReadModuleLayout(RemoteMemory& memory, typename W::Address base, ModuleLayout& layout) {
  using Address = typename W::Address;
  layout.path = memory.ModuleFileName(base);
  layout.headersRead = false;
  layout.sections.clear();
  if (layout.path.empty()) return;
  IMAGE_DOS_HEADER dos;
  if (!ReadRemote(memory, base, dos)) return;
  // e_lfanew is the NT headers' offset from the image base; the sum is cast back to Address so it
  // wraps within the build's width.
  const Address ntAddress = static_cast<Address>(base + static_cast<Address>(dos.e_lfanew));
  typename W::NtHeaders nt;
  if (!ReadRemote(memory, ntAddress, nt)) return;
  layout.headersRead = true;
  // The optional header follows the signature and the file header in both
  // widths, so the table lies at the same distance past its size.
  const Address table = static_cast<Address>(ntAddress + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                                             nt.FileHeader.SizeOfOptionalHeader);
  // Entries past the end of the image are no part of it, whatever count
  // the file header claims.
  const uint64_t tableOffset = static_cast<Address>(table - base);
  const uint64_t imageSize = nt.OptionalHeader.SizeOfImage;
  // For example, with SizeOfImage 0x1000 and the table at offset 0x1F8, (4096 - 504) / 40 = 89
  // whole entries fit; a table offset at or past the image size allows none.
  const uint64_t fit = tableOffset < imageSize ? (imageSize - tableOffset) / sizeof(IMAGE_SECTION_HEADER) : 0;
  const uint64_t count = std::min<uint64_t>(nt.FileHeader.NumberOfSections, fit);
  layout.sections.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    IMAGE_SECTION_HEADER header;
    // An unreadable entry ends the table early, keeping the entries already pushed, so
    // LocateSection sees only that prefix.
    if (!ReadRemote(memory, static_cast<Address>(table + i * sizeof(IMAGE_SECTION_HEADER)), header)) return;
    // Uninitialised data can make the raw size the larger one.
    layout.sections.push_back({header.VirtualAddress, std::max(header.Misc.VirtualSize, header.SizeOfRawData)});
  }
}

// Linear search in table order, so of overlapping entries the earlier wins; widening to uint64_t
// before adding keeps a large extent from wrapping. Example: rva 0x1234 with a first entry at
// 0x1000 of extent 0x800 gives section 1, offset 0x234.
bool LocateSection(const ModuleLayout& layout, uint64_t rva, DWORD& section, DWORD& offset) {
  for (size_t i = 0; i < layout.sections.size(); ++i) {
    const ModuleLayout::Section& entry = layout.sections[i];
    if (rva >= entry.virtualAddress && rva < static_cast<uint64_t>(entry.virtualAddress) + entry.extent) {
      section = static_cast<DWORD>(i + 1);
      offset = static_cast<DWORD>(rva - entry.virtualAddress);
      return true;
    }
  }
  return false;
}

// Failures come in this order: region query, free memory (base 0), no module file, unreadable
// headers, rva in no section; each returns E_FAIL with the outputs written up to that point.
template <typename W>
HRESULT GetLogicalAddressIn(RemoteMemory& memory, typename W::Address address, std::wstring& modulePath, DWORD& section,
                            DWORD& offset, typename W::Address& moduleBase) {
  using Address = typename W::Address;
  uint64_t allocationBase = 0;
  if (!memory.QueryAllocationBase(address, &allocationBase)) return E_FAIL;
  const Address base = static_cast<Address>(allocationBase);
  moduleBase = base;
  if (base == 0) return E_FAIL;
  ModuleLayout layout;
  ReadModuleLayout<W>(memory, base, layout);
  if (layout.path.empty()) return E_FAIL;
  modulePath = layout.path;
  if (!layout.headersRead) return E_FAIL;
  return LocateSection(layout, static_cast<Address>(address - base), section, offset) ? S_OK : E_FAIL;
}

// ModRM splits into mod (top two bits), reg (middle three) and rm (low three). Lengths: mod 3 is a
// register operand, 2 bytes; mod 0 with rm 5 takes a 32-bit displacement, 6 bytes; otherwise 2,
// plus a SIB byte when rm is 4, plus a 1- or 4-byte displacement for mod 1 or 2. Example: FF 55 08
// has mod 1, reg 2, rm 5, so exactly 3 bytes.
bool IsCallInstruction(const BYTE* code, size_t length) {
  if (length < 2) return false;
  // E8 is the opcode plus a 32-bit relative displacement, so only length 5 matches.
  if (code[0] == 0xE8 && length == 5) return true;
  if (code[0] != 0xFF) return false;
  const BYTE modrm = code[1];
  const int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
  if (reg != 2) return false;
  size_t expected;
  if (mod == 3) {
    expected = 2;
  } else if (mod == 0 && rm == 5) {
    expected = 6;
  } else {
    expected = 2;
    if (rm == 4) expected += 1;
    if (mod == 1) expected += 1;
    if (mod == 2) expected += 4;
  }
  return length == expected;
}

// 64-bit code needs no rules of its own here: a REX prefix stands in front
// of the FF opcode, so a REX-prefixed call (41 FF D0, 41 FF 14 24) ends in
// exactly the shorter form that is tested for L - 1 bytes, and FF 15 with a
// 32-bit displacement is the same 6 bytes whether it is absolute or
// RIP-relative.
template <typename W>
bool IsReturnAddressIn(RemoteMemory& memory, typename W::Address value) {
  if (value <= 0xFFFF) return false;
  uint64_t allocationBase = 0;
  // The allocation query uses the value with its low 16 bits cleared by kRegionMask.
  if (!memory.QueryAllocationBase(value & W::kRegionMask, &allocationBase) || allocationBase == 0) return false;
  // The seven bytes before the value are read once, and each suffix from 7 down to 2 bytes is
  // tried, so a call of any tested length that ends exactly at the value is found. Example: bytes
  // E8 xx xx xx xx at value-5 match at length 5.
  BYTE code[7];
  // Fails when the window is unreadable, such as a value within seven bytes of the start of a
  // readable region.
  if (!memory.Read(static_cast<typename W::Address>(value - 7), code, sizeof code)) return false;
  for (size_t length = 7; length >= 2; --length) {
    if (IsCallInstruction(code + 7 - length, length)) return true;
  }
  return false;
}

// The templates are defined only here, so both widths are instantiated for the header's
// declarations to link.
template HRESULT GetLogicalAddressIn<Width32>(RemoteMemory&, uint32_t, std::wstring&, DWORD&, DWORD&, uint32_t&);
template HRESULT GetLogicalAddressIn<Width64>(RemoteMemory&, uint64_t, std::wstring&, DWORD&, DWORD&, uint64_t&);
template void ReadModuleLayout<Width32>(RemoteMemory&, uint32_t, ModuleLayout&);
template void ReadModuleLayout<Width64>(RemoteMemory&, uint64_t, ModuleLayout&);
template bool IsReturnAddressIn<Width32>(RemoteMemory&, uint32_t);
template bool IsReturnAddressIn<Width64>(RemoteMemory&, uint64_t);

namespace {
// On a 32-bit build this rejects addresses above 0xFFFFFFFF before the cast to a pointer would
// truncate them.
bool FitsNative(uint64_t address) { return address <= static_cast<uint64_t>(~static_cast<ULONG_PTR>(0)); }
}  // namespace

// A partial copy, such as one running into an unreadable page, counts as failure even though the
// call itself may report bytes read.
bool Win32RemoteMemory::Read(uint64_t address, void* buffer, size_t size) {
  if (!FitsNative(address)) return false;
  SIZE_T read = 0;
  return ::ReadProcessMemory(m_process, reinterpret_cast<LPCVOID>(static_cast<ULONG_PTR>(address)), buffer, size,
                             &read) != 0 &&
         read == size;
}

bool Win32RemoteMemory::QueryAllocationBase(uint64_t address, uint64_t* allocationBase) {
  if (!FitsNative(address)) return false;
  MEMORY_BASIC_INFORMATION info = {};
  if (::VirtualQueryEx(m_process, reinterpret_cast<LPCVOID>(static_cast<ULONG_PTR>(address)), &info, sizeof info) !=
      sizeof info)
    return false;
  *allocationBase = reinterpret_cast<ULONG_PTR>(info.AllocationBase);
  return true;
}

bool Win32RemoteMemory::QueryRegion(uint64_t address, RemoteRegion* region) {
  if (!FitsNative(address)) return false;
  MEMORY_BASIC_INFORMATION info = {};
  if (::VirtualQueryEx(m_process, reinterpret_cast<LPCVOID>(static_cast<ULONG_PTR>(address)), &info, sizeof info) !=
      sizeof info)
    return false;
  region->base = reinterpret_cast<ULONG_PTR>(info.BaseAddress);
  region->size = info.RegionSize;
  region->allocationBase = reinterpret_cast<ULONG_PTR>(info.AllocationBase);
  // ScanForFrame relies on this flag to skip an unreadable region whole instead of slot by slot.
  region->readable = info.State == MEM_COMMIT && (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0 &&
                     info.Protect != 0;
  return true;
}

std::wstring Win32RemoteMemory::ModuleFileName(uint64_t allocationBase) {
  if (!FitsNative(allocationBase)) return std::wstring();
  wchar_t path[MAX_PATH] = {};
  // A loaded module's HMODULE is its base address, so the allocation base is passed as one; for an
  // allocation that is no module the call fails and length is 0.
  DWORD length = ::GetModuleFileNameExW(m_process, reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(allocationBase)),
                                        path, MAX_PATH);
  if (length == 0) return std::wstring();
  // Up to the first NUL, never past the buffer.
  return std::wstring(path, wcsnlen(path, MAX_PATH));
}

// A null handle means failure, which every caller tests.
HANDLE OpenRemoteProcess(DWORD processId) { return ::OpenProcess(kRemoteProcessAccess, FALSE, processId); }
HANDLE OpenRemoteThread(DWORD threadId) { return ::OpenThread(kRemoteThreadAccess, FALSE, threadId); }

HRESULT GetLogicalAddress(HANDLE process, ULONG_PTR address, std::wstring& modulePath, DWORD& section, DWORD& offset,
                          ULONG_PTR& moduleBase) {
  // Headers are read through kept pages, so a section table that claims
  // many entries costs a few remote reads, not one per entry.
  Win32RemoteMemory direct(process);
  CachedRemoteMemory memory(direct);
  // A width-typed copy carries moduleBase in and out, because the template takes an Address
  // reference rather than ULONG_PTR.
  NativeWidth::Address base = moduleBase;
  HRESULT result = GetLogicalAddressIn<NativeWidth>(memory, address, modulePath, section, offset, base);
  moduleBase = static_cast<ULONG_PTR>(base);
  return result;
}

bool IsReturnAddress(ULONG_PTR value, HANDLE process) {
  // No page cache here: one test reads only a single seven-byte window and one region query.
  Win32RemoteMemory memory(process);
  return IsReturnAddressIn<NativeWidth>(memory, value);
}
