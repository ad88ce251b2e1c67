/*
 * Parses the client's information line into its four fields and rebuilds it as the log's header.
 * The rebuilt header adds the device identifier and, when the line carries no address, the local
 * one. When the pattern fails to parse or match, both functions fall back unchanged: the line
 * itself, or 0,0,0,0.
 */
#include "analysis/info_header.h"

#include <wchar.h>

#include <vector>

#include "base/regexp.h"
#include "analysis/device_identity.h"

// The four braced parts are the groups the code reads, in order: OS version, IM version, IP and
// the OrvelID value.
const wchar_t kInfoLinePattern[] =
    L"^OS VERSION\\: {[^ ]+} +IM VERSION\\: {[^ ]+} + IP\\: {[^ ]+} +OrvelID\\: {[^ \r\n]+}[ \r\n]*$";

std::wstring ExtractClientVersion(const std::wstring& infoLine) {
  std::wstring version = L"0,0,0,0";
  fp::RegExp pattern;
  if (!pattern.Parse(kInfoLinePattern, true)) return version;
  std::vector<fp::RegExpGroup> groups;
  if (!pattern.Match(infoLine.c_str(), groups) || groups.size() != 4) return version;
  const fp::RegExpGroup& im = groups[1];
  if (im.start != nullptr && im.end != nullptr) version.assign(im.start, im.end);
  return version;
}

std::wstring BuildInfoHeader(const std::wstring& infoLine, const std::function<std::wstring()>& localIpAddress,
                             const std::function<std::wstring()>& deviceId) {
  fp::RegExp pattern;
  if (!pattern.Parse(kInfoLinePattern, true)) return infoLine;
  std::vector<fp::RegExpGroup> groups;
  if (!pattern.Match(infoLine.c_str(), groups) || groups.size() != 4) return infoLine;
  std::wstring fields[4];
  for (size_t i = 0; i < 4; ++i) {
    if (groups[i].start != nullptr && groups[i].end != nullptr) fields[i].assign(groups[i].start, groups[i].end);
  }
  std::wstring& ip = fields[2];
  // A bracketed n/a in any letter case becomes the local address in brackets; the device
  // identifier is asked for on every matched line.
  if (_wcsicmp(ip.c_str(), L"[n/a]") == 0) ip = L"[" + localIpAddress() + L"]";
  const std::wstring sn = deviceId();
  return L"OS VERSION: " + fields[0] + L"    IM VERSION: " + fields[1] + L"    IP: " + ip + L"    OrvelID: " +
         fields[3] + L"    \nSN: " + sn + L"\n\n";
}

std::wstring BuildInfoHeader(const std::wstring& infoLine) {
  return BuildInfoHeader(infoLine, GetLocalIpAddress, GetDeviceId);
}
