#include "db/conn.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <gsl/narrow>
#include <numeric>
#include <thread>

#include "db/statement.h"
#include "db/transaction.h"

namespace orvane::db {
namespace {

void Check(int result_code, const char* operation) {
  if (result_code != SQLITE_OK) throw Error(operation, result_code);
}

}  // namespace

Conn::Conn(const char* path, ByteView key) {
  Check(sqlite3_initialize(), "Sqlite init");

  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  sqlite3* handle = nullptr;
  const int opened = sqlite3_open_v2(path, &handle, kFlags, nullptr);
  handle_.reset(handle);  // A failed open leaves a handle too.
  Check(opened, "Sqlite open");

  sqlite3_busy_handler(handle, BusyTimeoutHandler, this);
  Check(sqlite3_key(handle, key.data(), gsl::narrow<int>(key.size())), "Sqlite key");
}

void Conn::Rekey(ByteView key) {
  const ConnLock lock(*this);
  // sqlite3_rekey reports success even when it could not lock the file, so try that first.
  Exec(*this, "BEGIN EXCLUSIVE");
  Exec(*this, "ROLLBACK");
  Check(sqlite3_rekey(handle(), key.data(), gsl::narrow<int>(key.size())), "Sqlite rekey");
}

void Conn::Close::operator()(sqlite3* handle) const { sqlite3_close(handle); }

int Conn::BusyTimeoutHandler(void* conn, int retries) {
  const auto sleep = BusySleep(retries, static_cast<Conn*>(conn)->busy_timeout_);
  std::this_thread::sleep_for(sleep);
  return sleep.count() > 0 ? 1 : 0;
}

std::chrono::milliseconds BusySleep(int retries, std::chrono::milliseconds timeout) {
  // The last one repeats.
  constexpr std::array<int64_t, 12> kSleeps = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int step = std::clamp<int>(retries, 0, kSleeps.size() - 1);
  const int64_t slept = std::accumulate(kSleeps.begin(), kSleeps.begin() + step, int64_t{0}) +
                        (retries - step) * kSleeps.back();
  return std::chrono::milliseconds(std::clamp<int64_t>(timeout.count() - slept, 0, kSleeps[step]));
}

}  // namespace orvane::db
