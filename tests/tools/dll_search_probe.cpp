// Faultpost's way to a system DLL, alone: the search path restricted before
// the entry as Faultpost.exe does, then the module version read as the
// report pass reads it. Prints where version.dll came from.
#include <windows.h>

#include <cstdio>

#include "app/paths.h"

namespace {
const HRESULT g_restricted = RestrictDllSearchPath();
}

int wmain() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const ModuleVersionInfo info = ReadModuleVersionInfo(self);
  wchar_t path[MAX_PATH] = L"(none)";
  if (HMODULE version = ::GetModuleHandleW(L"version.dll")) ::GetModuleFileNameW(version, path, MAX_PATH);
  std::printf("restricted %s\nversion.dll %ls\nfile version %lu\n", g_restricted == S_OK ? "yes" : "no", path,
              static_cast<unsigned long>(info.FixedInfo.dwFileVersionMS));
  return 0;
}
