// SQLite holding one JSON document per file keyed by path (WAL, synchronous=FULL): what the
// client's sync records would take in the simplest store a developer would reach for. The
// benchmarks of the state file's size and time set the client beside it.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zelkon::bench {

class SqliteDocuments {
 public:
  explicit SqliteDocuments(const std::filesystem::path& path) : path_(path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS docs(path TEXT PRIMARY KEY, doc TEXT NOT NULL)");
    if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO docs VALUES(?, ?)", -1, &put_, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error(fmt::format("sqlite prepare: {}", sqlite3_errmsg(db_)));
  }
  ~SqliteDocuments() {
    sqlite3_finalize(put_);
    sqlite3_close(db_);
  }
  SqliteDocuments(const SqliteDocuments&) = delete;
  SqliteDocuments& operator=(const SqliteDocuments&) = delete;

  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }
  void put(const std::string& path, const std::string& doc) {
    sqlite3_bind_text(put_, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_text(put_, 2, doc.data(), static_cast<int>(doc.size()), SQLITE_STATIC);
    if (sqlite3_step(put_) != SQLITE_DONE) throw std::runtime_error("sqlite put");
    sqlite3_reset(put_);
  }
  // The main file, its write-ahead log and its shared index: what it takes on disk.
  std::uint64_t bytes() const {
    return size_or_zero(path_) + size_or_zero(path_.string() + "-wal") +
           size_or_zero(path_.string() + "-shm");
  }

 private:
  static std::uint64_t size_or_zero(const std::filesystem::path& p) {
    std::error_code error;
    const auto n = std::filesystem::file_size(p, error);
    return error ? 0 : n;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(fmt::format("sqlite: {}", sqlite3_errmsg(db_)));
  }

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
};

}  // namespace zelkon::bench
