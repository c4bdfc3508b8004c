// Linked into a host beside the system's SQLite: the host keeps a cache of its own there, as mail
// and meeting applications often do, from before Orvane starts until after it has ended.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "the host's own SQLite: %s\n", what);
  std::_Exit(3);
}

class HostsOwnCache {
 public:
  HostsOwnCache() {
    // Orvane's SQLCipher is an older SQLite: if it answered here, the host's calls would reach it.
    if (sqlite3_libversion_number() != SQLITE_VERSION_NUMBER) Fail("another SQLite answers");
    if (sqlite3_open(":memory:", &cache_) != SQLITE_OK) Fail("open");
    Use("CREATE TABLE seen(id INTEGER)");
    Use("INSERT INTO seen VALUES (1)");
  }
  HostsOwnCache(const HostsOwnCache&) = delete;
  HostsOwnCache& operator=(const HostsOwnCache&) = delete;
  ~HostsOwnCache() {
    Use("INSERT INTO seen VALUES (2)");
    if (sqlite3_close(cache_) != SQLITE_OK) Fail("close");
  }

 private:
  void Use(const char* sql) {
    if (sqlite3_exec(cache_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
  }

  sqlite3* cache_ = nullptr;
};

const HostsOwnCache hosts_own_cache;

}  // namespace
