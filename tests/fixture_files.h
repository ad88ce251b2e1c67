/*
 * Helpers for tests that need real files on disk. Narrow converts wide paths for narrow-character
 * APIs, and FileExists and TouchFile check for and create single files. TempDirectory makes a
 * directory unique per process and per instance, and its destructor deletes the whole tree through
 * the recursive RemoveTree.
 */
#pragma once
// Small file-system fixtures shared by the test programs.
#include <io.h>
#include <windows.h>

#include <string>

#include "base/scoped_handle.h"

inline std::string Narrow(const std::wstring& text) {
  // The first call passes a null buffer to get the size in bytes including the NUL, so the string
  // is one byte shorter; for example L"abc" gives 4 and a 3-byte string, and a failed call (0)
  // gives an empty string.
  int size = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  // Runs only for non-empty text; the second call writes size bytes, and the last of them is the
  // NUL.
  if (size > 1) ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
  return out;
}

inline bool FileExists(const std::wstring& path) { return _waccess(path.c_str(), 0) == 0; }

inline void TouchFile(const std::wstring& path, const std::string& content = "x") {
  // CREATE_ALWAYS truncates any existing file, so afterwards the file holds exactly content; if
  // the open fails, the function returns quietly.
  fp::ScopedFileHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  DWORD written = 0;
  ::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
}

// A fresh directory under the temp path, removed with everything in it.
class TempDirectory {
 public:
  TempDirectory() {
    wchar_t base[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, base);
    static int counter = 0;
    m_path = std::wstring(base) + L"fp-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(++counter) + L"\\";
    ::CreateDirectoryW(m_path.c_str(), nullptr);
  }
  ~TempDirectory() { RemoveTree(m_path); }
  const std::wstring& path() const { return m_path; }
  std::wstring File(const std::wstring& name) const { return m_path + name; }

  // dir must end in a backslash, because names are appended to it directly. Files are deleted
  // depth first with their attributes reset to normal, so read-only files can also be deleted.
  // Failures are ignored, so a file that cannot be deleted leaves its directory behind.
  static void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW data;
    const fp::ScopedFindHandle find(::FindFirstFileW((dir + L"*").c_str(), &data));
    if (find) {
      do {
        std::wstring name = data.cFileName;
        // Skipping the pseudo-entries stops the recursion from walking into the directory itself
        // or its parent.
        if (name == L"." || name == L"..") continue;
        std::wstring full = dir + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(full + L"\\");
        } else {
          ::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
          ::DeleteFileW(full.c_str());
        }
      } while (::FindNextFileW(find.get(), &data));
    }
    ::RemoveDirectoryW(dir.c_str());
  }

 private:
  std::wstring m_path;
};
