// Checks what the client configured, at install time, so that a value that
// would break Faultpost's argument list is reported to the developer at
// start-up instead of silently losing a crash report later.
#include "nimbrel_handover.h"

#include <utility>

namespace nimbrel {

namespace {
// Faultpost splits its command line at blanks outside double quotes and
// knows no escapes, so a quote cannot be carried inside an argument.
bool HasQuote(const std::wstring& text) { return text.find(L'"') != std::wstring::npos; }

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// CreateProcessW takes at most 32767 units including the terminating NUL.
constexpr size_t kMaxCommandLine = 32766;
}  // namespace

const wchar_t* DescribeResult(HandoverResult result) {
  switch (result) {
    case HandoverResult::Ok: return L"installed";
    case HandoverResult::AlreadyInstalled: return L"the crash handler is installed already";
    case HandoverResult::QuoteInArgument: return L"an argument for Faultpost contains a double quote";
    case HandoverResult::EmptyArgument:
      return L"Faultpost's path, the block name, the upload URL or the client path is empty";
    case HandoverResult::InvalidBlockName: return L"the block name contains a backslash";
    case HandoverResult::TextTooLong: return L"a text or path is longer than its field of the record";
    case HandoverResult::CommandLineTooLong: return L"Faultpost's command line would be too long";
    case HandoverResult::BlockInUse: return L"a shared block of that name exists already";
    case HandoverResult::BlockNotCreated: return L"the shared block could not be created";
    case HandoverResult::MainThreadNotFound: return L"the main thread cannot be opened";
    case HandoverResult::SystemRefused: return L"the system refused an event or the hand-over thread";
  }
  return L"unknown result";
}

std::wstring BuildInfoLine(const std::wstring& osVersion, const std::wstring& imVersion, const std::wstring& ip,
                           const std::wstring& accountId) {
  return L"OS VERSION: " + osVersion + L"  IM VERSION: " + imVersion + L"  IP: " + ip + L"  OrvelID: " + accountId;
}

HandoverResult BuildFaultpostCommandLine(const HandoverConfig& config, const std::wstring& faultpostPath,
                                         const std::wstring& blockName, const std::wstring& clientPath,
                                         std::wstring& line) {
  line.clear();
  const std::wstring& zero = config.argument0.empty() ? faultpostPath : config.argument0;
  if (faultpostPath.empty() || blockName.empty()) return HandoverResult::EmptyArgument;
  // A kernel object name may carry one namespace prefix and no other backslash.
  size_t start = 0;
  if (blockName.compare(0, 6, L"Local\\") == 0)
    start = 6;
  else if (blockName.compare(0, 7, L"Global\\") == 0)
    start = 7;
  if (blockName.find(L'\\', start) != std::wstring::npos || start == blockName.size())
    return HandoverResult::InvalidBlockName;
  if (HasQuote(zero) || HasQuote(faultpostPath)) return HandoverResult::QuoteInArgument;

  std::wstring built = Quoted(zero);
  if (config.useRawArguments) {
    if (!config.rawArguments.empty()) built += L" " + config.rawArguments;
  } else {
    if (config.uploadUrl.empty() || clientPath.empty()) return HandoverResult::EmptyArgument;
    const std::wstring* optional[] = {&config.showDialog, &config.sendReport, &config.deviceId, &config.statHttps};
    const wchar_t* defaults[] = {L"0", L"0", L"[n/a]", L"0"};
    for (const std::wstring* text : {&blockName, &config.uploadUrl, &clientPath})
      if (HasQuote(*text)) return HandoverResult::QuoteInArgument;
    size_t last = 0;
    for (size_t i = 0; i < 4; ++i) {
      if (HasQuote(*optional[i])) return HandoverResult::QuoteInArgument;
      if (!optional[i]->empty()) last = i + 1;
    }
    built += L" " + Quoted(blockName) + L" " + Quoted(config.uploadUrl) + L" " + Quoted(clientPath);
    for (size_t i = 0; i < last; ++i) built += L" " + Quoted(optional[i]->empty() ? defaults[i] : *optional[i]);
  }
  if (built.size() > kMaxCommandLine) return HandoverResult::CommandLineTooLong;
  line = std::move(built);
  return HandoverResult::Ok;
}

}  // namespace nimbrel
