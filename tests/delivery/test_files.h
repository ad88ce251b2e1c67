#pragma once
// Small file helpers of the delivery tests, beside the shared fixtures.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "fixture_files.h"

// The delivery tests' name for the shared fresh temp directory.
using ScratchDirectory = TempDirectory;

inline void WriteBytes(const std::wstring& path, const std::string& bytes) {
  const fp::ScopedStdioFile file(_wfopen(path.c_str(), L"wb"));
  if (!file) return;
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
}

inline std::string ReadBytes(const std::wstring& path) {
  std::string bytes;
  const fp::ScopedStdioFile file(_wfopen(path.c_str(), L"rb"));
  if (!file) return bytes;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, got);
  return bytes;
}

// The uncompressed bytes of a gzip file (zlib's reader).
inline std::string Gunzip(const std::wstring& path) {
  std::string bytes;
  gzFile file = gzopen_w(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  const auto closing = fp::scope_exit([file] { gzclose(file); });
  char chunk[4096];
  int got;
  while ((got = gzread(file, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(got));
  return bytes;
}

inline std::string PatternBytes(size_t length, unsigned seed = 7) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}
