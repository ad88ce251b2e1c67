#pragma once
// Owners of a C runtime stream, so a file read that throws half-way still
// closes its stream.
#include <cstdio>
#include <utility>

#include "base/scoped_handle.h"

template <typename T>
class CPointerWrapper {
 public:
  explicit CPointerWrapper(T* pointer = nullptr) : m_pointer(pointer) {}
  // Owns nothing by itself: the derived owner knows how to release.
  virtual ~CPointerWrapper() = default;
  CPointerWrapper(const CPointerWrapper&) = delete;
  CPointerWrapper& operator=(const CPointerWrapper&) = delete;

  T* get() const { return m_pointer; }

 protected:
  T* m_pointer;
};

class CFileWrapper : public CPointerWrapper<FILE> {
 public:
  explicit CFileWrapper(FILE* stream) : CPointerWrapper<FILE>(stream) {}
  // The project's owner type closes it, as it closes every other stream.
  ~CFileWrapper() override { fp::ScopedStdioFile closing(std::exchange(m_pointer, nullptr)); }
};
