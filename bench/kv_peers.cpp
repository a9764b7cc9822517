// LMDB, SQLite, RocksDB and LevelDB behind the benchmark's key-value interface, each set up
// for the same durability: every commit is synced before it returns.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <lmdb.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

#include "kv_backend.h"

namespace zelkon::bench {
namespace {

// Maps put_batch onto each library's own transaction or write batch and get onto its lookup, which
// fills the caller's string. A caller takes an entry from peer_backends, calls its open function
// with a directory and works through the returned object until close. No put_batch or get may
// follow close, because the library handle is gone by then. A condition that fails in check
// becomes a runtime_error carrying the given text, while get reports its result as a plain bool.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

class Lmdb final : public KvBackend {
 public:
  explicit Lmdb(const std::string& dir) {
    std::filesystem::create_directories(dir);
    check(mdb_env_create(&env_) == 0, "mdb_env_create");
    // The map size is the ceiling on the database's size, here 64 shifted left by 30, or 64 GiB.
    // It is address space rather than memory or disk taken up front, and a put that needs more
    // than this fails.
    mdb_env_set_mapsize(env_, std::size_t{64} << 30);
    // No flag here relaxes syncing, so LMDB keeps its default of flushing at each commit.
    // MDB_NORDAHEAD only turns off the system's read-ahead.
    check(mdb_env_open(env_, dir.c_str(), MDB_NORDAHEAD, 0644) == 0, "mdb_env_open");
    MDB_txn* txn;
    // The handle of the unnamed database is opened inside a transaction, and committing that
    // transaction is what makes dbi_ usable by the later ones.
    mdb_txn_begin(env_, nullptr, 0, &txn);
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_) == 0, "mdb_dbi_open");
    mdb_txn_commit(txn);
  }
  ~Lmdb() override {
    if (env_) mdb_env_close(env_);
  }
  void put_batch(const std::vector<KeyValue>& pairs) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn) == 0, "mdb_txn_begin");
    for (const auto& [k, v] : pairs) {
      // MDB_val holds a non-const pointer, hence the casts; mdb_put with no flags only reads these
      // bytes. It replaces the value of a key already present, so the last of two equal keys in a
      // batch wins.
      MDB_val key{k.size(), const_cast<char*>(k.data())};
      MDB_val val{v.size(), const_cast<char*>(v.data())};
      check(mdb_put(txn, dbi_, &key, &val, 0) == 0, "mdb_put");
    }
    check(mdb_txn_commit(txn) == 0, "mdb_txn_commit");
  }
  bool get(std::string_view k, std::string& value) override {
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
    bool found = mdb_get(txn, dbi_, &key, &val) == 0;
    // The value points into the memory map and is valid only while the transaction lives, so it is
    // copied out before the abort. An absent key leaves the caller's string as it was.
    if (found) value.assign(static_cast<char*>(val.mv_data), val.mv_size);
    mdb_txn_abort(txn);
    return found;
  }
  void close() override {
    mdb_env_close(env_);
    // Cleared so that the destructor does not close the environment a second time.
    env_ = nullptr;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

class Sqlite final : public KvBackend {
 public:
  explicit Sqlite(const std::string& dir) {
    std::filesystem::create_directories(dir);
    check(sqlite3_open((dir + "/kv.sqlite").c_str(), &db_) == SQLITE_OK, "sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode it is FULL that syncs the log at every commit; NORMAL would leave the latest
    // commits open to loss on a power cut.
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    // Prepared only after the table exists, since SQLite compiles a statement against the current
    // schema.
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv VALUES(?,?)", -1, &put_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT v FROM kv WHERE k=?", -1, &get_, nullptr);
  }
  ~Sqlite() override { close(); }
  void put_batch(const std::vector<KeyValue>& pairs) override {
    // The explicit transaction makes the batch atomic and costs one sync at COMMIT; without it
    // each insert would commit and sync alone.
    exec("BEGIN");
    for (const auto& [k, v] : pairs) {
      // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, which works because the
      // pairs outlive the step.
      sqlite3_bind_blob(put_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sqlite3_bind_blob(put_, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      check(sqlite3_step(put_) == SQLITE_DONE, "sqlite insert");
      // A stepped statement must be reset before new values can be bound for the next pair.
      sqlite3_reset(put_);
    }
    exec("COMMIT");
  }
  bool get(std::string_view k, std::string& value) override {
    sqlite3_bind_blob(get_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    bool found = sqlite3_step(get_) == SQLITE_ROW;
    if (found) {
      value.assign(static_cast<const char*>(sqlite3_column_blob(get_, 0)),
                   sqlite3_column_bytes(get_, 0));
    }
    // Comes after the copy, because the reset invalidates the column's pointer. It also ends the
    // read that the SELECT holds open.
    sqlite3_reset(get_);
    return found;
  }
  void close() override {
    if (!db_) return;
    // Statements go first, since sqlite3_close refuses a connection that still has any. The null
    // check above lets the destructor run this again after an explicit close.
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  void exec(const char* sql) {
    check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
};

class Rocks final : public KvBackend {
 public:
  explicit Rocks(const std::string& dir) {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* db;
    check(rocksdb::DB::Open(options, dir, &db).ok(), "rocksdb open");
    db_.reset(db);
  }
  void put_batch(const std::vector<KeyValue>& pairs) override {
    rocksdb::WriteBatch batch;
    for (const auto& [k, v] : pairs) batch.Put(k, v);
    rocksdb::WriteOptions wo;
    // Off by default, which would leave a returned write in the system's cache only.
    wo.sync = true;
    check(db_->Write(wo, &batch).ok(), "rocksdb write");
  }
  bool get(std::string_view k, std::string& value) override {
    // Any status other than ok, not only a missing key, comes back as false.
    return db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(k.data(), k.size()), &value).ok();
  }
  void close() override { db_.reset(); }

 private:
  std::unique_ptr<rocksdb::DB> db_;
};

class Level final : public KvBackend {
 public:
  explicit Level(const std::string& dir) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db;
    check(leveldb::DB::Open(options, dir, &db).ok(), "leveldb open");
    db_.reset(db);
  }
  void put_batch(const std::vector<KeyValue>& pairs) override {
    leveldb::WriteBatch batch;
    for (const auto& [k, v] : pairs) batch.Put(k, v);
    leveldb::WriteOptions wo;
    wo.sync = true;
    check(db_->Write(wo, &batch).ok(), "leveldb write");
  }
  bool get(std::string_view k, std::string& value) override {
    return db_->Get(leveldb::ReadOptions(), leveldb::Slice(k.data(), k.size()), &value).ok();
  }
  void close() override { db_.reset(); }

 private:
  std::unique_ptr<leveldb::DB> db_;
};

// Each instantiation is a plain function, so its address fits the function pointer in BackendKind.
template <class T>
std::unique_ptr<KvBackend> open_as(const std::string& dir) {
  return std::make_unique<T>(dir);
}

}  // namespace

std::vector<BackendKind> peer_backends() {
  return {{"lmdb", open_as<Lmdb>},
          {"sqlite", open_as<Sqlite>},
          {"rocksdb", open_as<Rocks>},
          {"leveldb", open_as<Level>}};
}

}  // namespace zelkon::bench
