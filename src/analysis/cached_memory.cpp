/*
 * Serves reads, region queries and module names of the crashed process from maps filled on first
 * use, passing each miss to the wrapped source. Read splits a request at page boundaries and
 * copies from pages that Page fetches whole and keeps. Page also keeps a null entry for a page
 * that could not be read, so it is never asked for again. Each map is emptied all at once when it
 * reaches its limit, never trimmed entry by entry.
 */
#include "analysis/cached_memory.h"

#include <cstring>

// A pointer returned here stays valid only until a later call clears the map; Read uses each one
// before asking for the next page.
const uint8_t* CachedRemoteMemory::Page(uint64_t pageAddress) {
  auto found = m_pages.find(pageAddress);
  if (found != m_pages.end()) return found->second.get();
  if (m_pages.size() >= kMaxPages) m_pages.clear();
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[kPageSize]);
  ++m_pageReads;
  if (!m_source.Read(pageAddress, bytes.get(), kPageSize)) bytes.reset();
  return m_pages.emplace(pageAddress, std::move(bytes)).first->second.get();
}

bool CachedRemoteMemory::Read(uint64_t address, void* buffer, size_t size) {
  // A zero-length read never touches the cache; the source alone decides it.
  if (size == 0) return m_source.Read(address, buffer, size);
  // A read that wraps around the top of the address space fails as the
  // system's own would.
  if (address + (size - 1) < address) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t at = address;
  size_t left = size;
  while (left > 0) {
    // For at 0x1FF8 and 16 bytes: the first pass takes 8 bytes from page 0x1000 at offset 0xFF8,
    // and the second the other 8 from page 0x2000 at offset 0.
    const uint64_t pageAddress = at & ~(kPageSize - 1);
    const uint8_t* page = Page(pageAddress);
    if (page == nullptr) return false;
    const size_t inPage = static_cast<size_t>(at - pageAddress);
    const size_t take = left < kPageSize - inPage ? left : static_cast<size_t>(kPageSize - inPage);
    std::memcpy(out, page + inPage, take);
    out += take;
    at += take;
    left -= take;
  }
  return true;
}

bool CachedRemoteMemory::QueryRegion(uint64_t address, RemoteRegion* region) {
  // A region at 0x1000 of size 0x2000 is kept under key 0x3000: address 0x2FFF finds it, while
  // 0x3000 lands on the next entry.
  auto found = m_regions.upper_bound(address);
  if (found != m_regions.end() && found->second.base <= address) {
    *region = found->second;
    return true;
  }
  const uint64_t page = address & ~(kPageSize - 1);
  if (m_failedQueries.count(page) != 0) return false;
  if (m_regions.size() >= kMaxRegions) m_regions.clear();
  if (m_failedQueries.size() >= kMaxRegions) m_failedQueries.clear();
  ++m_regionQueries;
  RemoteRegion answer;
  if (!m_source.QueryRegion(address, &answer)) {
    m_failedQueries.emplace(page, true);
    return false;
  }
  // An answer that does not hold the address is passed on but not kept.
  if (answer.size != 0 && answer.base <= address && address - answer.base < answer.size)
    m_regions[answer.base + answer.size] = answer;
  *region = answer;
  return true;
}

bool CachedRemoteMemory::QueryAllocationBase(uint64_t address, uint64_t* allocationBase) {
  RemoteRegion region;
  if (!QueryRegion(address, &region)) return false;
  *allocationBase = region.allocationBase;
  return true;
}

std::wstring CachedRemoteMemory::ModuleFileName(uint64_t allocationBase) {
  auto found = m_moduleNames.find(allocationBase);
  if (found != m_moduleNames.end()) return found->second;
  if (m_moduleNames.size() >= kMaxRegions) m_moduleNames.clear();
  return m_moduleNames.emplace(allocationBase, m_source.ModuleFileName(allocationBase)).first->second;
}
