/*
 * Carries out the two delivery steps on the fields of CReportData. PostCrashStatistics first
 * derives the upload host, path and port from m_uploadUrl. It then enciphers the UTF-8 statistics
 * text and posts it to the statistics URL, which an ini file beside the executable may override.
 * UploadReport later uses those upload fields to pack the crash log and minidump into an archive,
 * read it back and hand it to DumpUploader, and it tries to delete the archive afterwards. Both
 * steps send through the injected transport or WinINet.
 */
#include "delivery/report_data.h"

#include <exception>
#include <memory>
#include <vector>

#include "base/paths.h"
#include "base/str_conv.h"
#include "delivery/dump_uploader.h"
#include "delivery/http_fallback.h"
#include "delivery/http_transport.h"
#include "delivery/report_archive.h"
#include "delivery/report_crypto.h"
#include "delivery/statistics.h"
#include "log/logger.h"

const char kBuiltinStatisticsUrl[] = "http://stat.nimbrel.com/statistics";
const char kBuiltinStatisticsHttpsUrl[] = "https://stat.nimbrel.com/statistics";

namespace {
void Log(int type, const wchar_t* text) { tp::get_logger().write(type, text, true); }

// Case-sensitive and compares only the first six characters, so a shorter url never matches.
bool BeginsWithHttps(const std::wstring& url) { return url.compare(0, 6, L"https:") == 0; }

// [NetWork] log_statistics_path of debugset.ini beside the executable, or
// the built-in http URL when the key is absent, or "" when there is no
// directory to look in.
std::string ReadConfiguredStatisticsUrl() {
  std::wstring ini = GetModuleFilePath(nullptr);
  if (ini.empty()) return std::string();
  const size_t slash = ini.rfind(L'\\');
  if (slash == std::wstring::npos) return std::string();
  ini = ini.substr(0, slash + 1) + L"debugset.ini";
  const std::wstring fallback = StrConv::FromAnsi(kBuiltinStatisticsUrl);
  wchar_t value[260] = {};
  ::GetPrivateProfileStringW(L"NetWork", L"log_statistics_path", fallback.c_str(), value, 260, ini.c_str());
  return StrConv::ToAnsi(value);
}
}  // namespace

// A non-empty configured URL wins over the https choice. Because the reader returns the built-in
// http URL when the key is absent, the https URL is reached only when the reader returns empty.
// The client version is appended unchanged, so "1.2" ends the URL with "&version=1.2".
std::string ComposeStatisticsUrl(bool https, const std::string& configured, const std::string& clientVersion) {
  std::string url = https ? kBuiltinStatisticsHttpsUrl : kBuiltinStatisticsUrl;
  if (!configured.empty()) url = configured;
  return url + "?clienttype=8&devuid=&channel=00000000&version=" + clientVersion;
}

CReportData::CReportData() : m_uploadHost(L"dump.nimbrel.com"), m_deviceId(L"[n/a]") {}

// Falls back to the shared WinINet transport when nothing was injected.
HttpTransport& CReportData::Transport() { return m_transport != nullptr ? *m_transport : WinInetTransport(); }

std::string CReportData::BuildStatisticsUrl() {
  return ComposeStatisticsUrl(m_statHttps != 0, ReadConfiguredStatisticsUrl(), StrConv::ToAnsi(m_clientVersion));
}

void CReportData::SplitUrl(const wchar_t* url, std::wstring& host, std::wstring& path, int& port) {
  if (url == nullptr) return;
  const std::wstring text(url);
  const size_t scheme = text.find(L"//");
  const size_t start = scheme == std::wstring::npos ? 0 : scheme + 2;
  const size_t slash = text.find(L'/', start);
  if (slash == std::wstring::npos) return;
  const size_t colon = text.find(L':', start);
  if (colon != std::wstring::npos && colon < slash) {
    host = text.substr(start, colon - start);
    port = _wtoi(text.substr(colon + 1, slash - colon - 1).c_str());
  } else {
    host = text.substr(start, slash - start);
  }
  path = text.substr(slash + 1);
}

int CReportData::PostCrashStatistics() {
  // The scheme's default port is set first because SplitUrl overwrites it only when the URL names
  // a port.
  m_uploadPort = BeginsWithHttps(m_uploadUrl) ? 443 : 80;
  SplitUrl(m_uploadUrl.c_str(), m_uploadHost, m_uploadPath, m_uploadPort);

  std::wstring host, path;
  int port = m_statHttps != 0 ? 443 : 80;
  const std::wstring url = StrConv::FromAnsi(BuildStatisticsUrl());
  SplitUrl(url.c_str(), host, path, port);

  const std::string text = StrConv::ToUtf8(m_statText);
  // The enciphered output has exactly the plaintext's byte length.
  std::vector<BYTE> body(text.size(), 0);
  Rc4Encipher(text.data(), static_cast<int>(text.size()), body.data());

  HttpTransport& transport = Transport();
  // The first lambda is the post for each attempt's port and scheme, and the second only logs.
  const ExchangeOutcome outcome = ExchangeWithHttpFallback(
      port, m_statHttps != 0,
      [&](int attemptPort, bool attemptHttps, int& status) {
        return transport.Post(host, attemptPort, path, body.data(), static_cast<int>(body.size()), attemptHttps, 0,
                              status);
      },
      [](int) { Log(2, L"post crash statisitc failed with https, rollback to http"); });
  if (outcome.overHttp)
    Log(2, tp::wformat(L"post crash statisitc with http success=%d http code=%d", outcome.ok ? 1 : 0, outcome.status));
  else
    Log(2, tp::wformat(L"post crash statisitc return https=%d success=%d http code=%d", m_statHttps, outcome.ok ? 1 : 0,
                       outcome.status));
  // Returns 0 whatever the outcome; results appear only in the log.
  return 0;
}

void CReportData::UploadReport() {
  // The crash log comes first in the archive, then the minidump.
  const std::vector<std::wstring> members{m_crashLogPath, m_dumpFilePath};
  const std::wstring archivePath = GetReportDirectory() + L"ExceptionReport.tgz";
  // Every way this step ends leaves a line: the exchanges log their own
  // outcome, the ways that end before them are logged here.
  try {
    // An archive that could not be written this time is not replaced by
    // whatever older file still stands under its name: nothing is posted.
    if (WriteReportArchive(archivePath, members)) {
      uint32_t length = 0;
      std::unique_ptr<BYTE[]> bytes = ReadWholeFile(archivePath, length);
      const bool https = BeginsWithHttps(m_uploadUrl);
      DumpUploader uploader(Transport());
      uploader.SetIdentity(m_deviceId, L"8", L"");
      uploader.UploadDump(m_uploadHost, static_cast<unsigned short>(m_uploadPort), bytes.get(), length, https);
    } else {
      Log(2, L"upload report failed: the report archive could not be written");
    }
  } catch (const std::exception& error) {
    Log(2, tp::wformat(L"upload report failed: %S", error.what()));
  } catch (...) { Log(2, L"upload report failed"); }
  // Runs after every path above. Not-found errors mean no archive was left behind, so only other
  // failures are logged.
  if (!::DeleteFileW(archivePath.c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      Log(2, tp::wformat(L"delete report archive failed error=%lu", error));
  }
}
