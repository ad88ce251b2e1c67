/*
 * Supplies the per-line prefix pieces the logger asks each context for: the time text, fixed text,
 * a type letter, indentation, and the thread id or name. Thread names live in one process-wide
 * map, and the indent level lives in one thread-local slot allocated on first use, so each thread
 * keeps its own level.
 */
#include "log/contexts.h"

#include <time.h>
#include <windows.h>

#include <cwchar>

namespace tp {

std::map<unsigned long, std::wstring>& thread_names() {
  static std::map<unsigned long, std::wstring> names;
  return names;
}

namespace {
class indent_slot {
 public:
  // A failed TlsAlloc leaves TLS_OUT_OF_INDEXES, which the accessors treat as level 0 and for
  // which they ignore sets.
  indent_slot() : m_slot(::TlsAlloc()) {}
  ~indent_slot() {
    if (m_slot != TLS_OUT_OF_INDEXES) ::TlsFree(m_slot);
  }
  DWORD slot() const { return m_slot; }

 private:
  DWORD m_slot;
};

indent_slot& slot() {
  static indent_slot instance;
  return instance;
}
}  // namespace

// The level is the slot's value itself; a thread that never set it reads 0.
int indent_level() {
  DWORD index = slot().slot();
  return index == TLS_OUT_OF_INDEXES ? 0 : static_cast<int>(reinterpret_cast<INT_PTR>(::TlsGetValue(index)));
}

void set_indent_level(int level) {
  DWORD index = slot().slot();
  if (index != TLS_OUT_OF_INDEXES) ::TlsSetValue(index, reinterpret_cast<void*>(static_cast<INT_PTR>(level)));
}

std::wstring format_time_text(const std::wstring& format, const struct tm& local, bool milliseconds, int millisecond) {
  wchar_t buffer[64] = {};
  // The limit of 63 keeps one character spare for the terminator. "%H:%M:%S" gives "12:34:56" with
  // length 8, and millisecond 7 then appends ".007".
  size_t length = std::wcsftime(buffer, 63, format.c_str(), &local);
  if (milliseconds) {
    wformat ms(L".%03d", millisecond);
    // Appends at most the remaining room, so the result never exceeds 63 characters.
    size_t room = 63 - length;
    std::wcsncat(buffer, ms.c_str(), room);
  }
  return buffer;
}

std::wstring lc_time::format(int) {
  __time64_t now = _time64(nullptr);
  struct tm local = {};
  _localtime64_s(&local, &now);
  SYSTEMTIME system = {};
  if (m_milliseconds) ::GetSystemTime(&system);
  return format_time_text(m_format, local, m_milliseconds, system.wMilliseconds);
}

std::wstring lc_type::format(int type) {
  // With letters "VIDE", type 2 gives "D|", and a type outside the letters gives just "|".
  if (type >= 0 && static_cast<size_t>(type) < m_letters.size())
    return std::wstring(1, m_letters[static_cast<size_t>(type)]) + L"|";
  return L"|";
}

std::wstring lc_indent::format(int) {
  int level = indent_level();
  return level > 0 ? std::wstring(static_cast<size_t>(level), L' ') : std::wstring();
}

std::wstring lc_tid::format(int) {
  DWORD tid = ::GetCurrentThreadId();
  auto& names = thread_names();
  auto it = names.find(tid);
  if (it != names.end()) return it->second;
  // Unnamed threads use the numeric format, so id 42 becomes "0042".
  return wformat(m_format.c_str(), static_cast<unsigned>(tid)).c_str();
}

}  // namespace tp
