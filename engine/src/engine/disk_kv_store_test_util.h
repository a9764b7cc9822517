// Test fixture for the key-value index: a database file with a writer and a store beside it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/append_writer.h"
#include "engine/digest.h"
#include "engine/disk_kv_store.h"
#include "engine/engine_test_util.h"
#include "engine/kv_stages.h"
#include "engine/log.h"

namespace zelkon::engine::testing {

// A hash whose bucket is chosen by its first byte, made unique by `n` in its last bytes.
inline Bytes hash_in(std::uint8_t lead, std::uint32_t n) {
  Bytes h(32, 0);
  h[0] = lead;
  for (int i = 0; i < 4; ++i) h[28 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return h;
}

// A spread of hashes over all buckets.
inline Bytes spread_hash(std::uint32_t n) {
  const Digest d = blake3(fmt::format("key {}", n));
  return Bytes(d.begin(), d.end());
}

// Captures log lines while alive.
class KvLogLines {
 public:
  KvLogLines() {
    set_log_capture([this](LogLevel level, std::string_view, std::string_view message) {
      lines_.push_back({level, std::string(message)});
    });
  }
  ~KvLogLines() { set_log_capture({}); }
  bool contains(LogLevel level, std::string_view text) const {
    for (const auto& [l, m] : lines_) {
      if (l == level && m.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// A database file laid out as a new one: headers, a stage-0 block at 512, the log at 66048.
class KvFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kBlockOffset = 512;

  void SetUp() override {
    path_ = dir_.file("db");
    auto w = AppendWriter::create(path_);
    ASSERT_TRUE(w) << w.error().display();
    writer_ = std::make_unique<AppendWriter>(std::move(*w));
    store_ = make_store(0);
    ASSERT_TRUE(store_);
    FileHeader h = writer_->header();
    h.kv_block_offset = kBlockOffset;
    h.kv_block_length = kv_stage_size(0);
    h.hot_tail_offset = log_start();
    ASSERT_TRUE(writer_->update_header(h));
    writer_->set_append_offset(log_start());
  }

  std::uint64_t log_start() const { return kBlockOffset + kv_stage_size(0); }

  UniqueFd handle() const { return UniqueFd(*open_fd(path_.c_str(), O_RDWR)); }

  std::unique_ptr<DiskKVStore> make_store(std::uint8_t stage) {
    auto s = DiskKVStore::create(handle(), 1, kBlockOffset, log_start(), stage);
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }

  // Appends a file-record entry under `hash` and returns its index entry.
  KvEntry append(const Bytes& hash, std::string_view value = "value") {
    auto r = writer_->append_entry(2, hash, Bytes(value.begin(), value.end()), 0, 0);
    EXPECT_TRUE(r);
    store_->hot_tail_offset = writer_->append_offset();
    return KvEntry{hash, r->first, r->second, kv_type_code(2)};
  }

  // Appends and inserts.
  KvEntry put(const Bytes& hash) {
    KvEntry e = append(hash);
    auto r = store_->insert(e);
    EXPECT_TRUE(r) << r.error().display();
    return e;
  }

  std::vector<KvEntry> page_entries(std::uint64_t bucket) const {
    auto bytes = read_file(path_);
    std::vector<std::uint8_t> page(bytes.begin() + kBlockOffset + bucket * 1450,
                                   bytes.begin() + kBlockOffset + (bucket + 1) * 1450);
    auto decoded = KvPage::decode(page, 32);
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : std::vector<KvEntry>{};
  }

  Result<DiskKVStore::Opened> reopen(std::vector<KvEntry> hot, std::uint8_t version = 1) {
    return DiskKVStore::open(handle(), 1, kBlockOffset, writer_->append_offset(), 0, std::move(hot),
                             version);
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<AppendWriter> writer_;
  std::unique_ptr<DiskKVStore> store_;
};

}  // namespace zelkon::engine::testing
