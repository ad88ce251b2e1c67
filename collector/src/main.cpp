// faultpost-collector: receives Faultpost's crash reports and statistics,
// keeps them, groups the crashes and shows them to the operators.
#include "service.h"
#include "store.h"

#include <fcntl.h>
#include <malloc.h>
#include <httplib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Printed for --help and after option errors.
constexpr const char* kUsage = R"(usage: faultpost-collector [options]
  --host ADDR            address to listen on (default 127.0.0.1)
  --port N               http port (default 8080; 0 picks a free one; -1 serves no http)
  --https-port N         https port (needs --cert and --key; 0 picks a free one)
  --cert FILE --key FILE TLS certificate and private key (PEM)
  --data DIR             data folder: database, archives, token (default ./collector-data)
  --database URL         postgresql://... to share one database between instances;
                         default: DIR/collector.sqlite3
  --token TEXT           operator token for the pages (default: $FAULTPOST_COLLECTOR_TOKEN,
                         else the one kept in DIR/operator-token, made on first start)
  --max-body BYTES       largest request body (default 16777216)
  --max-unpacked BYTES   largest archive after gunzip (default 67108864)
  --max-statistics BYTES largest statistics text (default 65536)
  --sign-window SECONDS  accepted distance of a sign's time from our clock (default 86400; 0: any)
  --orphan-grace SECONDS leave unreferenced archives younger than this (default 0 with SQLite,
                         3600 with PostgreSQL, where other instances may be storing)
  --threads N            request threads per listener (default 16)
)";

// orphan_grace -1 means not given, so its default depends on the database kind; https_port -1
// means no TLS listener.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  int https_port = -1;
  std::string cert, key;
  std::string data = "collector-data";
  std::string database;
  std::string token;
  long long orphan_grace = -1;
  int threads = 16;
  collector::ServiceConfig service;
};

// Accepts only a whole base-10 integer. Trailing characters, an empty string or an out-of-range
// value (errno set) fail.
bool ReadNumber(const char* text, long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

// Every option takes exactly one value, so a final option without one fails. --help or -h prints
// the usage and exits at once.
bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "collector: %s needs a value\n%s", name.c_str(), kUsage);
      return false;
    }
    const char* value = argv[++i];
    long long number = 0;
    // Each value is tried as a number up front; need_number only checks it for options that want
    // one and reports the allowed range.
    bool numeric = ReadNumber(value, number);
    auto need_number = [&](long long low, long long high) {
      if (!numeric || number < low || number > high) {
        std::fprintf(stderr, "collector: %s wants a number from %lld to %lld\n", name.c_str(), low, high);
        return false;
      }
      return true;
    };
    if (name == "--host") {
      o.host = value;
    } else if (name == "--port") {
      if (!need_number(-1, 65535)) return false;
      o.port = static_cast<int>(number);
    } else if (name == "--https-port") {
      if (!need_number(-1, 65535)) return false;
      o.https_port = static_cast<int>(number);
    } else if (name == "--cert") {
      o.cert = value;
    } else if (name == "--key") {
      o.key = value;
    } else if (name == "--data") {
      o.data = value;
    } else if (name == "--database") {
      o.database = value;
    } else if (name == "--token") {
      o.token = value;
    } else if (name == "--max-body") {
      if (!need_number(1024, 1LL << 32)) return false;
      o.service.max_body = static_cast<size_t>(number);
    } else if (name == "--max-unpacked") {
      if (!need_number(1024, 1LL << 34)) return false;
      o.service.archive.max_unpacked = static_cast<size_t>(number);
    } else if (name == "--max-statistics") {
      if (!need_number(0, 1LL << 30)) return false;
      o.service.max_statistics = static_cast<size_t>(number);
    } else if (name == "--sign-window") {
      if (!need_number(0, 1LL << 40)) return false;
      o.service.sign_window = number;
    } else if (name == "--orphan-grace") {
      if (!need_number(0, 1LL << 40)) return false;
      o.orphan_grace = number;
    } else if (name == "--threads") {
      if (!need_number(1, 1024)) return false;
      o.threads = static_cast<int>(number);
    } else if (name == "--stall-before-commit-ms") {  // for the crash-safety tests only
      if (!need_number(0, 600000)) return false;
      o.service.stall_before_commit_ms = static_cast<int>(number);
    } else {
      std::fprintf(stderr, "collector: unknown option %s\n%s", name.c_str(), kUsage);
      return false;
    }
  }
  // Checks across options run after the loop, so order on the command line does not matter.
  if (o.https_port >= 0 && (o.cert.empty() || o.key.empty())) {
    std::fprintf(stderr, "collector: --https-port needs --cert and --key\n");
    return false;
  }
  // At least one listener must remain, which main relies on when it prints addresses.front().
  if (o.port < 0 && o.https_port < 0) {
    std::fprintf(stderr, "collector: nothing to serve (--port -1 and no --https-port)\n");
    return false;
  }
  return true;
}

// Token precedence is --token, then a non-empty environment variable, then the first line of
// DIR/operator-token, else a fresh id written there with mode 0600. If opening or writing fails,
// the new token still serves this run but is not kept.
std::string OperatorToken(const Options& o) {
  if (!o.token.empty()) { return o.token; }
  if (const char* env = std::getenv("FAULTPOST_COLLECTOR_TOKEN"); env && *env) { return env; }
  std::string path = o.data + "/operator-token";
  std::ifstream in(path);
  std::string token;
  if (in && std::getline(in, token) && !token.empty()) { return token; }
  token = collector::NewReportId();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string line = token + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::fprintf(stderr, "collector: could not keep the token in %s\n", path.c_str());
    }
    fsync(fd);
    close(fd);
  }
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) { return 2; }
  // Every upload allocates a few MB of buffers; keeping them on the heap
  // instead of fresh zeroed mappings per request saves most of the
  // page-fault and zeroing cost.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Up to 256 MiB of free memory at the heap top is kept before trimming, so those buffers are
  // reused.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // An existing folder is accepted; any other mkdir error stops the start.
  if (mkdir(o.data.c_str(), 0750) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "collector: cannot create the data folder %s: %s\n", o.data.c_str(), std::strerror(errno));
    return 1;
  }
  // Any URL starting with "postgres" counts as shared, which covers both prefixes OpenDatabase
  // accepts.
  bool shared = o.database.rfind("postgres", 0) == 0;
  if (!shared) {
    // One process owns a SQLite data folder; a second start says so instead of sharing it.
    int lock = open((o.data + "/collector.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    // The descriptor is never closed, so the lock holds until exit. LOCK_NB makes a second
    // instance fail at once instead of waiting.
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
      std::fprintf(stderr, "collector: the data folder %s is in use by another collector\n", o.data.c_str());
      return 1;
    }
  }
  std::string error;
  std::string url = o.database.empty() ? o.data + "/collector.sqlite3" : o.database;
  std::unique_ptr<collector::Database> database = collector::OpenDatabase(url, error);
  if (!database) {
    std::fprintf(stderr, "collector: %s\n", error.c_str());
    return 1;
  }
  collector::ArchiveFolder archives(o.data + "/archives");
  if (!archives.Prepare(error)) {
    std::fprintf(stderr, "collector: %s\n", error.c_str());
    return 1;
  }
  // Cleanup runs before serving. Unless --orphan-grace is given, PostgreSQL gets a one-hour grace
  // that spares archives other instances may still be writing.
  size_t cleaned = archives.CleanOrphans(*database, o.orphan_grace >= 0 ? o.orphan_grace : shared ? 3600 : 0);
  o.service.token = OperatorToken(o);
  collector::Service service(o.service, *database, archives);

  // Signals are taken by the main thread alone, so a stop is orderly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask is set before any server thread starts, so those threads inherit it and only sigwait
  // below takes SIGINT and SIGTERM.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a closed peer then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::string> addresses;
  auto listen = [&](std::unique_ptr<httplib::Server> server, int port, const char* scheme) {
    int threads = o.threads;
    // Each listener gets its own pool of o.threads workers.
    server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    service.Install(*server);
    // The library listens with a backlog of 5, which drops connections
    // from a burst of senders; the socket is taken here and listened on
    // again with a deep queue once bound.
    auto socket_fd = std::make_shared<int>(-1);
    // Runs on the listening socket during bind and records its descriptor for the re-listen below.
    server->set_socket_options([socket_fd](int fd) {
      int yes = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      *socket_fd = fd;
    });
    // Port 0 lets the library choose and returns the chosen port; a fixed port yields itself, or
    // -1 on failure.
    int bound = port == 0 ? server->bind_to_any_port(o.host) : (server->bind_to_port(o.host, port) ? port : -1);
    if (bound < 0) {
      std::fprintf(stderr, "collector: cannot listen on %s port %d\n", o.host.c_str(), port);
      return false;
    }
    // Calling listen again on a listening socket raises its backlog to 1024.
    if (*socket_fd >= 0) { ::listen(*socket_fd, 1024); }
    addresses.push_back(std::string(scheme) + "://" + o.host + ":" + std::to_string(bound) + "/");
    servers.push_back(std::move(server));
    return true;
  };
  if (o.port >= 0 && !listen(std::make_unique<httplib::Server>(), o.port, "http")) { return 1; }
  if (o.https_port >= 0) {
    auto tls = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
    if (!tls->is_valid()) {
      std::fprintf(stderr, "collector: cannot use the certificate %s with the key %s\n", o.cert.c_str(), o.key.c_str());
      return 1;
    }
    if (!listen(std::move(tls), o.https_port, "https")) { return 1; }
  }
  std::printf("collector: data in %s (%s), %zu orphan file(s) removed\n", o.data.c_str(),
              shared ? "PostgreSQL" : "SQLite", cleaned);
  for (const auto& address : addresses) { std::printf("collector: listening on %s\n", address.c_str()); }
  // The login link carries the operator token, so standard output reveals it.
  std::printf("collector: pages at %slogin?token=%s\n", addresses.front().c_str(), o.service.token.c_str());
  std::fflush(stdout);

  std::vector<std::thread> threads;
  for (auto& server : servers) {
    // One thread per listener runs its accept loop while the main thread waits for a signal.
    threads.emplace_back([&server] { server->listen_after_bind(); });
  }
  int received = 0;
  sigwait(&signals, &received);
  std::printf("collector: stopping on signal %d\n", received);
  std::fflush(stdout);
  // stop makes each listen_after_bind return, so the joins finish.
  for (auto& server : servers) { server->stop(); }
  for (auto& thread : threads) { thread.join(); }
  return 0;
}
