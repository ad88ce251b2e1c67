#include "store.h"

namespace collector {

#ifdef COLLECTOR_WITH_POSTGRES
std::unique_ptr<Database> OpenPostgres(const std::string& url, std::string& error);
#endif

std::unique_ptr<Database> OpenDatabase(const std::string& url, std::string& error) {
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
#ifdef COLLECTOR_WITH_POSTGRES
    return OpenPostgres(url, error);
#else
    error = "this collector was built without PostgreSQL (libpq)";
    return nullptr;
#endif
  }
  return SqliteDatabase::Open(url, error);
}

}  // namespace collector
