#include "intake/handover_checks.h"

#include <wchar.h>

#include <cstddef>

namespace fp {

EXCEPTION_RECORD CheckedRecord(const EXCEPTION_RECORD& given) {
  EXCEPTION_RECORD record = given;
  if (record.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS) record.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
  record.ExceptionRecord = nullptr;
  return record;
}

CheckedException TakeException(const TExceptionContext& block, const ClientReader& read) {
  CheckedException taken = {CheckedRecord(block.ExceptionRecord), block.ThreadContext, ExceptionSource::Block};
  if (block.ExceptionPointers == 0 || !read) return taken;
  // EXCEPTION_POINTERS as the client's edition lays it out: two pointers.
  ULONG_PTR pointers[2] = {};
  if (!read(block.ExceptionPointers, pointers, sizeof pointers)) return taken;
  if (pointers[0] == 0 || pointers[1] == 0) return taken;
  EXCEPTION_RECORD record;
  if (!read(pointers[0], &record, sizeof record)) return taken;
  // Pointers left over from some earlier exception describe something else.
  if (record.ExceptionCode != block.ExceptionCode) return taken;
  CONTEXT context;
  if (!read(pointers[1], &context, sizeof context)) return taken;
  taken.record = CheckedRecord(record);
  taken.context = context;
  taken.source = ExceptionSource::Client;
  return taken;
}

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDeviceName(const std::wstring& part) {
  // The system looks at the name before the first dot, without trailing
  // blanks, whatever follows.
  std::wstring base = part.substr(0, part.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  static const wchar_t* const kNames[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"};
  for (const wchar_t* name : kNames) {
    if (_wcsicmp(base.c_str(), name) == 0) return true;
  }
  if (base.size() == 4 && (_wcsnicmp(base.c_str(), L"COM", 3) == 0 || _wcsnicmp(base.c_str(), L"LPT", 3) == 0)) {
    const wchar_t digit = base[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
  }
  return false;
}

bool IsUsablePart(const std::wstring& part) {
  if (part == L"." || part == L"..") return true;
  for (wchar_t c : part) {
    if (c < 0x20 || wcschr(L"<>:\"|?*", c) != nullptr) return false;
  }
  return !IsDeviceName(part);
}

}  // namespace

bool UsableReportPath(const std::wstring& path) {
  if (path.empty() || path.size() >= MAX_PATH) return false;
  size_t rest = 0;
  const bool onDrive = path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && IsSeparator(path[2]);
  if (onDrive) {
    rest = 3;
  } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "\\server\share\": both named, and no device namespace.
    if (path.size() >= 3 && (path[2] == L'.' || path[2] == L'?')) return false;
    const size_t server = path.find_first_of(L"\\/", 2);
    if (server == std::wstring::npos || server == 2) return false;
    const size_t share = path.find_first_of(L"\\/", server + 1);
    if (share == std::wstring::npos || share == server + 1) return false;
    rest = share + 1;
  } else {
    return false;
  }
  if (rest >= path.size()) return false;
  std::wstring last;
  for (size_t start = rest; start <= path.size();) {
    size_t end = path.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring part = path.substr(start, end - start);
    // Doubled separators inside a path are harmless; only the last part
    // must be a name.
    if (!part.empty() && !IsUsablePart(part)) return false;
    last = part;
    start = end + 1;
  }
  // A name the system would trim to nothing or to a directory.
  while (!last.empty() && (last.back() == L'.' || last.back() == L' ')) last.pop_back();
  return !last.empty();
}

}  // namespace fp
