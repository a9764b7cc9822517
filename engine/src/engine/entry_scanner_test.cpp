// EntryScanner: scan ranges, skipping damaged entries, resynchronisation and progress.
#include "engine/entry_scanner.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <optional>

#include "engine/append_writer.h"
#include "engine/engine_test_util.h"
#include "engine/log.h"

namespace zelkon::engine {
namespace {

using testing::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Captures the scanner's WARN lines for the duration of a test.
class LogLines {
 public:
  LogLines() {
    set_log_capture(
        [this](LogLevel, std::string_view, std::string_view m) { lines.emplace_back(m); });
  }
  ~LogLines() { set_log_capture({}); }
  bool any_starts_with(std::string_view prefix) const {
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

struct Scan {
  std::vector<std::uint64_t> offsets;  // entries returned
  std::vector<EngineError> errors;     // error items
};

class ScannerTest : public ::testing::Test {
 protected:
  // A legacy-layout file (no KV block): the log starts at 512; header hot tail 0.
  void SetUp() override {
    auto w = AppendWriter::create(path());
    ASSERT_TRUE(w);
    writer_.emplace(std::move(*w));
  }
  std::uint64_t add(std::string_view key, std::string_view value) {
    return writer_->append_entry(2, bytes_of(key), bytes_of(value), 0, 0)->first;
  }
  Scan scan(bool report, bool to_eof = true) {
    auto fd = open_fd(path().c_str(), O_RDONLY);
    auto s = EntryScanner::create(UniqueFd(*fd), report, to_eof);
    EXPECT_TRUE(s);
    Scan out;
    for (int guard = 0; guard < 100000; ++guard) {
      ScanItem item = s->next();
      if (std::holds_alternative<std::monostate>(item)) return out;
      if (auto* e = std::get_if<ScannedEntry>(&item)) out.offsets.push_back(e->offset);
      if (auto* e = std::get_if<EngineError>(&item)) out.errors.push_back(*e);
    }
    ADD_FAILURE() << "scan did not end";
    return out;
  }
  std::string path() const { return dir_.file("db"); }
  TempDir dir_;
  std::optional<AppendWriter> writer_;
};

TEST_F(ScannerTest, CleanLog) {
  auto a = add("a", "1"), b = add("b", "22"), c = add("c", "333");
  LogLines logs;
  Scan s = scan(true);
  EXPECT_EQ(s.offsets, (std::vector<std::uint64_t>{a, b, c}));
  EXPECT_TRUE(s.errors.empty());
  EXPECT_TRUE(logs.lines.empty());
}

TEST_F(ScannerTest, ScanRangesFromHeader) {
  add("a", "1");
  FileHeader h = writer_->header();
  h.hot_tail_offset = 512;  // start == end without to_eof
  ASSERT_TRUE(writer_->update_header(h));
  EXPECT_TRUE(scan(false, false).offsets.empty());
  EXPECT_EQ(scan(false, true).offsets.size(), 1u);

  h.kv_block_offset = 512;
  h.kv_block_length = 1000;
  ASSERT_TRUE(writer_->update_header(h));
  ASSERT_TRUE(pwrite_all(writer_->fd(), Bytes(2000, 0).data(), 2000, 2000));
  auto fd = open_fd(path().c_str(), O_RDONLY);
  auto s = EntryScanner::create(UniqueFd(*fd), false, true);
  EXPECT_EQ(s->position(), 1512u);
  // A block length beyond the file is bounded by it: nothing to scan.
  h.kv_block_length = 1ull << 60;
  ASSERT_TRUE(writer_->update_header(h));
  fd = open_fd(path().c_str(), O_RDONLY);
  s = EntryScanner::create(UniqueFd(*fd), false, true);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s->next()));
}

TEST_F(ScannerTest, DamageTable) {
  struct Case {
    const char* name;
    // Damage applied to the file given the offsets of entries a, b, c.
    std::function<void(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t)> damage;
    std::vector<int> found;   // indexes of entries returned (0 = a, 1 = b, 2 = c)
    std::size_t errors;       // error items in report mode
    std::string warn_prefix;  // a WARN line that must appear ("" = no WARN at all)
  };
  const Case cases[] = {
      {"flipped value bit",
       [](auto& p, auto, auto b, auto) { testing::flip_byte(p, b + 63 + 1); },
       {0, 2},
       1,
       "Hash verification failed for entry at offset"},
      {"garbage header",
       [](auto& p, auto, auto b, auto) { testing::patch_file(p, b, Bytes(8, 0xAB)); },
       {0, 2},
       1,
       "Found next valid entry at offset"},
      {"lengths exceed total",
       [](auto& p, auto, auto b, auto) {
         testing::patch_file(p, b + 15, {250, 0, 0, 0});
       },
       {0, 2},
       1,
       "Corrupt entry at offset"},
      {"zero total length resyncs instead of looping",
       [](auto& p, auto, auto b, auto) {
         testing::patch_file(p, b + 27, {0, 0, 0, 0});
       },
       {0, 2},
       1,
       "Found next valid entry at offset"},
      {"torn header at the end",
       [](auto& p, auto, auto, auto c) { ::truncate(p.c_str(), static_cast<off_t>(c + 20)); },
       {0, 1},
       0,
       ""},
      {"torn value at the end",
       [](auto& p, auto, auto, auto c) { ::truncate(p.c_str(), static_cast<off_t>(c + 73)); },
       {0, 1},
       1,
       "IO error reading value at offset"},
      {"last entry's length reaches past the file",
       [](auto& p, auto, auto, auto c) {
         testing::patch_file(p, c + 27, {0xE8, 0x03, 0, 0});
       },
       {0, 1},
       1,
       "Corrupt entry at offset"},
      {"no magic behind a corrupt last header",
       [](auto& p, auto, auto, auto c) { testing::patch_file(p, c, Bytes(4, 0)); },
       {0, 1},
       0,
       "No valid entry found after offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = dir.file("db");
    std::vector<std::uint64_t> at;
    {
      auto w = AppendWriter::create(file);
      for (auto kv : {"alpha", "bravo", "charlie"}) {
        at.push_back(
            w->append_entry(2, bytes_of(kv), bytes_of(std::string(kv) + "-value"), 0, 0)->first);
      }
    }
    c.damage(file, at[0], at[1], at[2]);
    std::vector<std::uint64_t> expected;
    for (int i : c.found) expected.push_back(at[i]);
    // A scan of bytes that may move under it ends quietly at the damage when they did, and
    // warns as any other when they did not.
    std::vector<std::uint64_t> before_damage;
    for (std::size_t i = 0; i < c.found.size() && c.found[i] == static_cast<int>(i); ++i) {
      before_damage.push_back(at[i]);
    }
    struct Mode {
      bool report;
      std::optional<bool> moved;  // what the scan's look at moving bytes says, if it looks
    };
    for (const Mode mode : {Mode{false, std::nullopt}, Mode{true, std::nullopt}, Mode{false, false},
                            Mode{false, true}}) {
      SCOPED_TRACE(mode.moved ? (*mode.moved ? "moved" : "not moved") : "");
      const bool report = mode.report;
      LogLines logs;
      auto fd = open_fd(file.c_str(), O_RDONLY);
      auto s = EntryScanner::create(UniqueFd(*fd), report, true);
      ASSERT_TRUE(s);
      if (mode.moved) s->end_quietly_when([moved = *mode.moved] { return moved; });
      Scan got;
      for (int guard = 0; guard < 100; ++guard) {
        ScanItem item = s->next();
        if (std::holds_alternative<std::monostate>(item)) break;
        if (auto* e = std::get_if<ScannedEntry>(&item)) got.offsets.push_back(e->offset);
        if (auto* e = std::get_if<EngineError>(&item)) got.errors.push_back(*e);
      }
      if (mode.moved == true) {
        EXPECT_EQ(got.offsets, before_damage);
        EXPECT_TRUE(logs.lines.empty());
        continue;
      }
      EXPECT_EQ(got.offsets, expected);
      EXPECT_EQ(got.errors.size(), report ? c.errors : 0u);
      for (const auto& e : got.errors) EXPECT_EQ(e.kind(), EngineErrorKind::CorruptEntry);
      if (c.warn_prefix.empty()) {
        EXPECT_TRUE(logs.lines.empty());
      } else {
        EXPECT_TRUE(logs.any_starts_with(c.warn_prefix)) << c.warn_prefix;
      }
    }
  }
}

TEST_F(ScannerTest, GarbageThenEntryReportsSkip) {
  // 100 garbage bytes at Y, then a valid entry at Y + 100.
  const std::uint64_t y = writer_->append_offset();
  ASSERT_TRUE(pwrite_all(writer_->fd(), Bytes(100, 0x11).data(), 100, y));
  writer_->set_append_offset(y + 100);
  auto good = add("k", "v");
  ASSERT_EQ(good, y + 100);
  LogLines logs;
  Scan s = scan(true);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].offset(), y);
  EXPECT_EQ(s.errors[0].text().rfind("Corrupt header: ", 0), 0u);
  EXPECT_EQ(s.offsets, std::vector<std::uint64_t>{good});
  EXPECT_TRUE(logs.any_starts_with(
      fmt::format("Found next valid entry at offset {} (skipped 100 bytes from {})", good, y)));
}

TEST_F(ScannerTest, MagicInsideValueIsPassedBy) {
  // A corrupt header followed by a value that carries the entry magic but no header.
  const std::uint64_t y = writer_->append_offset();
  Bytes junk(50, 0x22);
  store_u32_le(junk.data() + 10, kEntryMagic);
  ASSERT_TRUE(pwrite_all(writer_->fd(), junk.data(), junk.size(), y));
  writer_->set_append_offset(y + junk.size());
  auto good = add("k", "v");
  Scan s = scan(false);
  EXPECT_EQ(s.offsets, std::vector<std::uint64_t>{good});
}

// A stretch without a readable entry longer than one resynchronisation window (the unused
// end of a large gap, say) does not hide the entries behind it.
TEST_F(ScannerTest, EntryBehindALongUnreadableStretchIsFound) {
  const std::uint64_t y = writer_->append_offset();
  Bytes junk(2 * EntryScanner::kResyncWindow + 10, 0x33);
  ASSERT_TRUE(pwrite_all(writer_->fd(), junk.data(), junk.size(), y));
  writer_->set_append_offset(y + junk.size());
  auto good = add("k", "v");
  LogLines logs;
  Scan s = scan(true);
  EXPECT_EQ(s.offsets, std::vector<std::uint64_t>{good});
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_TRUE(logs.any_starts_with(fmt::format("Found next valid entry at offset {}", good)));
}

TEST_F(ScannerTest, CandidatePastEndIsRejected) {
  add("a", "1");
  const std::uint64_t y = writer_->append_offset();
  // A header whose total_length reaches past the end of the file.
  EntryHeader h;
  h.entry_type = 2;
  h.total_length = 1 << 20;
  h.hash.assign(32, 0);
  Bytes junk(10, 0x44);
  Bytes head = h.encode();
  junk.insert(junk.end(), head.begin(), head.end());
  ASSERT_TRUE(pwrite_all(writer_->fd(), junk.data(), junk.size(), y));
  Scan s = scan(false);
  EXPECT_EQ(s.offsets.size(), 1u);
}

}  // namespace
}  // namespace zelkon::engine
