// Stands in for a program Faultpost starts (itself in repair mode, or the
// client): writes the command line it got, UTF-8, to
// recorder-<pid>.txt beside itself, then exits. The record is written under
// another name first and renamed into place, so a test that sees the file
// always reads all of it.
#include <windows.h>

#include <string>

#include "base/scoped_handle.h"

int wmain() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path);
  directory = directory.substr(0, directory.rfind(L'\\') + 1);
  const std::wstring pid = std::to_wstring(::GetCurrentProcessId());
  const std::wstring file = directory + L"recorder-" + pid + L".txt";
  // Not matched by "recorder-*.txt": readers never see it.
  const std::wstring partial = directory + L"~recorder-" + pid + L".part";
  std::wstring line = ::GetCommandLineW();
  int size = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr,
                                   nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), &bytes[0], size, nullptr, nullptr);
  {
    fp::ScopedFileHandle out(
        ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return 1;
    DWORD written = 0;
    if (!::WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
      out.reset();
      ::DeleteFileW(partial.c_str());
      return 1;
    }
  }
  if (!::MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ::DeleteFileW(partial.c_str());
    return 1;
  }
  return 0;
}
