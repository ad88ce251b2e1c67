// The collector's HTTP side: the two Nimbrel services as Faultpost uses
// them, the health endpoint and the operators' pages.
#pragma once

#include "archive.h"
#include "crash_log.h"
#include "store.h"

#include <cstdint>
#include <string>

namespace httplib {
class Server;
}

namespace collector {

struct ServiceConfig {
  size_t max_body = 16u << 20;        // one request body (the dump post's archive + framing)
  size_t max_statistics = 64u << 10;  // the enciphered statistics text
  ArchiveLimits archive;
  CrashLogLimits crash_log;
  int64_t sign_window = 86400;     // seconds either side of our clock; 0 accepts any time
  std::string token;               // operator token for the pages
  int stall_before_commit_ms = 0;  // test hook: the archive is in place, the record not yet
};

class Service {
 public:
  Service(ServiceConfig config, Database& database, ArchiveFolder& archives)
      : config_(std::move(config)), database_(database), archives_(archives) {}
  void Install(httplib::Server& server);

 private:
  ServiceConfig config_;
  Database& database_;
  ArchiveFolder& archives_;
};

}  // namespace collector
