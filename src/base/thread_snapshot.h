#pragma once
// The threads the system lists at this moment, of every process.
#include <windows.h>
#include <tlhelp32.h>

#include "base/scoped_handle.h"

namespace fp {

// Calls `visit(entry)` for each thread in a fresh snapshot until it returns
// false; false when no snapshot could be taken.
template <typename Visit>
bool ForEachThread(Visit visit) {
  ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return false;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more && visit(static_cast<const THREADENTRY32&>(entry));
       more = ::Thread32Next(snapshot.get(), &entry)) {
    entry.dwSize = sizeof entry;
  }
  return true;
}

}  // namespace fp
