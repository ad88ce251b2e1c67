#include "store.h"

namespace collector {

std::unique_ptr<Database> OpenDatabase(const std::string& url, std::string& error) {
  if (url.rfind("postgres", 0) == 0) {
    error = "PostgreSQL is not supported by this build";
    return nullptr;
  }
  return SqliteDatabase::Open(url, error);
}

}  // namespace collector
