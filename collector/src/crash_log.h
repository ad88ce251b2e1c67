// The crash log Faultpost writes (UTF-16 text) read back: the information
// header, the fault line and the call stacks, and the signature that
// groups the same crash across users and versions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

struct Frame {
  std::string module;    // module path as written
  uint64_t offset = 0;   // PC minus module base (the Offset column)
  std::string function;  // without the "+displacement"; empty when unresolved
  std::string source;    // "file line N" when present
};

struct CrashLog {
  std::string text;  // the whole log as UTF-8 (bounded), for display
  bool truncated = false;
  std::string os_version, im_version, ip, account, serial;
  bool has_fault = false;
  std::string fault_module;
  uint32_t exception_code = 0;
  std::vector<Frame> crash_stack;
  std::vector<Frame> main_stack;
};

struct CrashLogLimits {
  size_t max_text = 4u << 20;   // UTF-8 bytes kept for display
  size_t max_line = 16u << 10;  // longer lines are not parsed (still shown)
  size_t max_frames = 256;      // per stack
};

// UTF-16LE with a byte-order mark as Faultpost writes it; without one the
// bytes are taken as UTF-16LE when they look like it, else as UTF-8.
// Invalid sequences become U+FFFD, so the result is always valid UTF-8.
std::string DecodeLogText(std::string_view bytes, size_t max_output, bool& truncated);

// Valid UTF-8 without NUL, at most max_output bytes: for texts from the query.
std::string CleanText(std::string_view bytes, size_t max_output = 256);

CrashLog ParseCrashLog(std::string_view bytes, const CrashLogLimits& limits = {});

// The last path component (either slash), lower-cased ASCII.
std::string ModuleName(std::string_view path);

struct Signature {
  std::string key;             // stable text: code|module|frames
  std::string hash;            // md5 of key, the group's public id text
  std::string exception_code;  // "0xC0000005"
  std::string module;
  std::string top_frame;
};

inline constexpr size_t kSignatureFrames = 3;

Signature MakeSignature(const CrashLog& log);

}  // namespace collector
