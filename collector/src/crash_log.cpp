/*
 * Turns a crash log's raw bytes into UTF-8 text and structured fields, and builds the signature
 * that groups crashes. DecodeLogText picks UTF-16LE or UTF-8 by byte-order mark or by the share of
 * zero high bytes, replacing invalid units with U+FFFD under a byte cap. ParseCrashLog walks the
 * decoded text line by line: header lines fill the version and identity fields, the first fault
 * line gives the module and exception code, and a stack heading followed by an "Address " line
 * starts a run of frames read by ParseFrame until a line fails. MakeSignature joins the code, the
 * fault module and the first crash frames into a key and hashes it.
 */
#include "crash_log.h"

#include "wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace collector {
namespace {

// Encodes one code point as 1 to 4 bytes. Callers pass only scalar values or U+FFFD. Example:
// U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp == 0) {
    cp = 0xFFFD;  // databases and pages take no NUL inside text
  }
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

std::string DecodeUtf16(std::string_view bytes, size_t max_output, bool& truncated) {
  std::string out;
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (size_t i = 0; i < units; ++i) {
    // Stopping while four more bytes still fit keeps each code point's append within max_output.
    if (out.size() + 4 > max_output) {
      truncated = true;
      return out;
    }
    uint32_t u = unit(i);
    // A high surrogate followed by a low one forms one code point. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A lone surrogate becomes U+FFFD.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  // A trailing odd byte cannot form a unit and is shown as one U+FFFD.
  if (bytes.size() % 2 != 0) { AppendUtf8(out, kReplacement); }
  return out;
}

std::string SanitizeUtf8(std::string_view bytes, size_t max_output, bool& truncated) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    if (out.size() + 4 > max_output) {
      truncated = true;
      return out;
    }
    auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the number of continuation bytes: 110xxxxx means one, 1110xxxx two, and
    // 11110xxx three. 99 marks a byte that cannot start a sequence, such as a stray continuation
    // byte or 0xF8 and above.
    size_t need = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 99;
    if (need == 0) {
      AppendUtf8(out, c);
      ++i;
      continue;
    }
    bool valid = need != 99;
    uint32_t cp = need == 99 ? 0 : need == 1 ? (c & 0x1Fu) : need == 2 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t k = 1; valid && k <= need; ++k) {
      if (i + k >= bytes.size()) {
        valid = false;
        break;
      }
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (next & 0x3Fu);
      }
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Overlong forms, values beyond U+10FFFF and encoded surrogates are also rejected. For
    // example, C0 80 decodes to 0, which is below the two-byte minimum of 0x80.
    if (valid && (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))) { valid = false; }
    if (valid) {
      AppendUtf8(out, cp);
      i += need + 1;
    } else {
      // Only the lead byte is replaced and skipped, so the bytes after it are examined again on
      // their own.
      AppendUtf8(out, kReplacement);
      ++i;
    }
  }
  return out;
}

bool LooksLikeUtf16(std::string_view bytes) {
  // Latin text in UTF-16LE has a zero in most odd positions.
  size_t pairs = std::min<size_t>(bytes.size() / 2, 4096);
  if (pairs < 2) { return false; }
  size_t zeros = 0;
  for (size_t i = 0; i < pairs; ++i) { zeros += bytes[2 * i + 1] == '\0' ? 1 : 0; }
  return zeros * 4 >= pairs * 3;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Reads a run of hex digits at `at`, moving past it.
bool ReadHex(std::string_view line, size_t& at, uint64_t& value, size_t min_digits = 1) {
  size_t start = at;
  value = 0;
  // At most 16 digits are read, so the value fits in 64 bits. The run must end there, so a 17th
  // hex digit, or fewer than min_digits digits, fails.
  while (at < line.size() && IsHex(line[at]) && at - start < 16) {
    char c = line[at];
    value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    ++at;
  }
  return at - start >= min_digits && (at == line.size() || !IsHex(line[at]));
}

bool Expect(std::string_view line, size_t& at, std::string_view text) {
  if (line.substr(at, text.size()) != text) { return false; }
  at += text.size();
  return true;
}

bool IsFunctionToken(std::string_view token) {
  size_t plus = token.rfind('+');
  // The token needs a non-empty name before its last '+' and only hex digits after it, as in
  // "Run+1A".
  if (plus == std::string_view::npos || plus == 0 || plus + 1 == token.size()) { return false; }
  return std::all_of(token.begin() + static_cast<std::ptrdiff_t>(plus) + 1, token.end(), IsHex);
}

// "%08X  %08X  %08X  %04X:%08X %s " then "name+disp" then " file line N".
bool ParseFrame(std::string_view line, Frame& frame) {
  size_t at = 0;
  uint64_t pc = 0, offset = 0, frame_address = 0, section = 0, section_offset = 0;
  if (!ReadHex(line, at, pc, 8) || !Expect(line, at, "  ") || !ReadHex(line, at, offset, 8) ||
      !Expect(line, at, "  ") || !ReadHex(line, at, frame_address, 8) || !Expect(line, at, "  ") ||
      !ReadHex(line, at, section, 4) || !Expect(line, at, ":") || !ReadHex(line, at, section_offset, 8) ||
      !Expect(line, at, " ")) {
    return false;
  }
  frame.offset = offset;
  std::string_view rest = line.substr(at);
  // The module path may hold spaces; the function is the first later token
  // shaped "name+HEX".
  size_t start = 0;
  // Tries each token after a space in turn. Everything before the first function-shaped token is
  // the module. With no such token, the whole rest is the module, and function and source stay
  // empty.
  while (true) {
    size_t space = rest.find(' ', start);
    if (space == std::string_view::npos) {
      frame.module = std::string(rest);
      break;
    }
    size_t token_start = space + 1;
    size_t token_end = rest.find(' ', token_start);
    std::string_view token = rest.substr(
        token_start, token_end == std::string_view::npos ? std::string_view::npos : token_end - token_start);
    if (IsFunctionToken(token)) {
      frame.module = std::string(rest.substr(0, space));
      frame.function = std::string(token.substr(0, token.rfind('+')));
      if (token_end != std::string_view::npos) {
        std::string_view source = rest.substr(token_end + 1);
        while (!source.empty() && source.back() == ' ') { source.remove_suffix(1); }
        frame.source = std::string(source);
      }
      break;
    }
    start = token_start;
  }
  while (!frame.module.empty() && frame.module.back() == ' ') { frame.module.pop_back(); }
  return true;
}

std::string FieldAfter(std::string_view line, std::string_view name) {
  size_t at = line.find(name);
  if (at == std::string_view::npos) { return {}; }
  at += name.size();
  // Takes the text after the first occurrence of name up to the next space, so values containing
  // spaces are cut; an absent name gives empty.
  size_t end = line.find(' ', at);
  return std::string(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

void ParseFaultLine(std::string_view line, CrashLog& log) {
  size_t at = line.find("Fault address: ");
  if (at == std::string_view::npos) { return; }
  // 15 is the length of "Fault address: ".
  at += 15;
  uint64_t address = 0, section = 0, offset = 0, code = 0;
  if (!ReadHex(line, at, address) || !Expect(line, at, "  ") || !ReadHex(line, at, section) || !Expect(line, at, ":") ||
      !ReadHex(line, at, offset) || !Expect(line, at, " ")) {
    return;
  }
  constexpr std::string_view kCode = "    Exception code = 0x";
  // The code marker is searched from the end and must lie after section:offset; the module is the
  // text between them.
  size_t code_at = line.rfind(kCode);
  if (code_at == std::string_view::npos || code_at < at) { return; }
  size_t hex_at = code_at + kCode.size();
  // Codes wider than 32 bits leave the fault unset.
  if (!ReadHex(line, hex_at, code) || code > 0xFFFFFFFFu) { return; }
  log.fault_module = std::string(line.substr(at, code_at - at));
  log.exception_code = static_cast<uint32_t>(code);
  log.has_fault = true;
}

std::string Lower(std::string text) {
  for (char& c : text) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
  return text;
}

}  // namespace

std::string ModuleName(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return Lower(std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)));
}

std::string CleanText(std::string_view bytes, size_t max_output) {
  bool truncated = false;
  return SanitizeUtf8(bytes, max_output, truncated);
}

std::string DecodeLogText(std::string_view bytes, size_t max_output, bool& truncated) {
  truncated = false;
  if (bytes.substr(0, 2) == "\xFF\xFE") { return DecodeUtf16(bytes.substr(2), max_output, truncated); }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") { return SanitizeUtf8(bytes.substr(3), max_output, truncated); }
  if (LooksLikeUtf16(bytes)) { return DecodeUtf16(bytes, max_output, truncated); }
  return SanitizeUtf8(bytes, max_output, truncated);
}

CrashLog ParseCrashLog(std::string_view bytes, const CrashLogLimits& limits) {
  CrashLog log;
  log.text = DecodeLogText(bytes, limits.max_text, log.truncated);
  std::string_view text = log.text;
  enum class Section { kNone, kCrashStack, kMainStack } section = Section::kNone;
  bool in_frames = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    while (!line.empty() && line.back() == '\r') { line.remove_suffix(1); }
    // An over-long line is not parsed and ends any frame run, though the section stays chosen.
    if (line.size() > limits.max_line) {
      in_frames = false;
      continue;
    }
    // Only the first header line and the first serial line count.
    if (line.rfind("OS VERSION: ", 0) == 0 && log.os_version.empty()) {
      log.os_version = FieldAfter(line, "OS VERSION: ");
      log.im_version = FieldAfter(line, "IM VERSION: ");
      log.ip = FieldAfter(line, "IP: ");
      log.account = FieldAfter(line, "OrvelID: ");
    } else if (line.rfind("SN: ", 0) == 0 && log.serial.empty()) {
      log.serial = std::string(line.substr(4));
    }
    // The line is consumed even when it fails to parse; the next fault line is then tried.
    if (!log.has_fault && line.find("Fault address: ") != std::string_view::npos) {
      ParseFaultLine(line, log);
      continue;
    }
    // A heading is taken only while its stack is empty, so a repeat after frames were read is
    // ignored.
    if (line == "Call stack:" && log.crash_stack.empty()) {
      section = Section::kCrashStack;
      in_frames = false;
      continue;
    }
    if (line == "Main thread call stack:" && log.main_stack.empty()) {
      section = Section::kMainStack;
      in_frames = false;
      continue;
    }
    // Frames begin only after the column-title line that starts with "Address " following a
    // heading.
    if (section != Section::kNone && !in_frames && line.rfind("Address ", 0) == 0) {
      in_frames = true;
      continue;
    }
    if (in_frames) {
      Frame frame;
      auto& stack = section == Section::kCrashStack ? log.crash_stack : log.main_stack;
      if (ParseFrame(line, frame)) {
        // Frames past max_frames are parsed and dropped, so the run continues.
        if (stack.size() < limits.max_frames) { stack.push_back(std::move(frame)); }
        continue;
      }
      // The first line that is not a frame ends the section; more frames need a new heading.
      in_frames = false;
      section = Section::kNone;
    }
  }
  return log;
}

Signature MakeSignature(const CrashLog& log) {
  Signature signature;
  char code[16];
  // Eight upper-case hex digits, as in 0xC0000005. Without a fault, the code reads "unknown" and
  // the module is empty.
  std::snprintf(code, sizeof code, "0x%08X", log.exception_code);
  signature.exception_code = log.has_fault ? code : "unknown";
  signature.module = log.has_fault ? ModuleName(log.fault_module) : "";
  std::string frames;
  size_t used = 0;
  for (const auto& frame : log.crash_stack) {
    if (used == kSignatureFrames) { break; }
    std::string name;
    if (!frame.function.empty()) {
      name = frame.function;
    } else if (!frame.module.empty()) {
      char offset[24];
      std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(frame.offset));
      // Without a function name, the module's base name plus its offset stands in, as in
      // app.exe+0x1a2b.
      name = ModuleName(frame.module) + offset;
    } else {
      name = "?";  // outside every module: an address alone would differ per run
    }
    if (used == 0) { signature.top_frame = name; }
    frames += (used ? " < " : "") + name;
    ++used;
  }
  // Example key: "0xC0000005|app.dll|Main < Run < ?"; Md5Hex turns it into the group's id text.
  signature.key = signature.exception_code + "|" + signature.module + "|" + frames;
  signature.hash = Md5Hex(signature.key);
  return signature;
}

}  // namespace collector
