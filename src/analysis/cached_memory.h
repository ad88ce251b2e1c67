#pragma once
// The crashed process's memory read a page at a time and kept for one stack
// block. The walked threads are not running, so a page, a region or a
// module name read once stays what it was while the block is written; a
// stack scan then costs one remote read per page instead of several per
// slot, and the frame lines ask the system about each module once.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "analysis/remote_process.h"

class CachedRemoteMemory : public RemoteMemory {
 public:
  static constexpr uint64_t kPageSize = 0x1000;
  // What the cache may hold before it starts afresh: enough for a deep
  // stack and the code its frames return into, little beside the dumps.
  static constexpr size_t kMaxPages = 8192;
  static constexpr size_t kMaxRegions = 16384;

  explicit CachedRemoteMemory(RemoteMemory& source) : m_source(source) {}

  // A read succeeds exactly when every page it touches could be read
  // whole: the system grants access page by page.
  bool Read(uint64_t address, void* buffer, size_t size) override;
  bool QueryAllocationBase(uint64_t address, uint64_t* allocationBase) override;
  bool QueryRegion(uint64_t address, RemoteRegion* region) override;
  std::wstring ModuleFileName(uint64_t allocationBase) override;

  // Remote calls made, for tests and the benchmark's profile.
  size_t pageReads() const { return m_pageReads; }
  size_t regionQueries() const { return m_regionQueries; }

 private:
  // Null when the page cannot be read.
  const uint8_t* Page(uint64_t pageAddress);

  RemoteMemory& m_source;
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> m_pages;
  // Regions by their end (exclusive), so the one holding an address is
  // the first whose end lies above it.
  std::map<uint64_t, RemoteRegion> m_regions;
  // Pages whose region query failed (above the user range, mostly).
  std::map<uint64_t, bool> m_failedQueries;
  std::map<uint64_t, std::wstring> m_moduleNames;
  size_t m_pageReads = 0;
  size_t m_regionQueries = 0;
};
