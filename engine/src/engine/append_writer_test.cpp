// AppendWriter and the entry format: layout, limits, voids, reads with and without digests.
#include "engine/append_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "engine/digest.h"
#include "engine/engine_test_util.h"

namespace zelkon::engine {
namespace {

using testing::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = AppendWriter::create(path());
    ASSERT_TRUE(w) << w.error().display();
    writer_.emplace(std::move(*w));
  }
  std::string path() const { return dir_.file("db"); }
  TempDir dir_;
  std::optional<AppendWriter> writer_;
};

TEST_F(WriterTest, EmptyEntryLayoutAndDigest) {
  auto r = writer_->append_entry(1, {}, {}, 0, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 512u);
  EXPECT_EQ(r->second, 63u);
  auto entry = writer_->read_entry(512, true);
  ASSERT_TRUE(entry) << entry.error().display();
  std::uint8_t type = 1;
  Digest d = blake3(ByteSpan(&type, 1));
  EXPECT_EQ(entry->header.hash, Bytes(d.begin(), d.end()));
  auto raw = testing::read_file(path());
  EXPECT_EQ(load_u32_le(&raw[512]), kEntryMagic);
  EXPECT_EQ(raw[512 + 5], 1);
  EXPECT_EQ(load_u32_le(&raw[512 + 27]), 63u);
}

TEST_F(WriterTest, AppendsAreContiguousAndCounted) {
  auto before = writer_->header().entry_count;
  auto a = writer_->append_entry(2, bytes_of("key-a"), bytes_of("value-a"), 1, 0);
  auto b = writer_->append_entry(3, bytes_of("key-b"), bytes_of("value-bb"), 0, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->first, a->first + a->second);
  EXPECT_EQ(writer_->header().entry_count, before + 2);
  EXPECT_EQ(writer_->append_offset(), b->first + b->second);
  auto read = writer_->read_entry(b->first, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->key, bytes_of("key-b"));
  EXPECT_EQ(read->value, bytes_of("value-bb"));
  EXPECT_EQ(read->header.compression, 1);
  EXPECT_EQ(read->header.entry_type, 3);
  EXPECT_EQ(writer_->read_entry(a->first, true)->header.flags, 1);
}

TEST_F(WriterTest, LengthLimitsCheckedBeforeWriting) {
  // Address space only: the writer must refuse before it touches a byte.
  testing::HugeSpan big(kMaxEntryPart + 1);
  ByteSpan huge = big.span();
  auto r = writer_->append_entry(1, huge, huge, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Invalid input: key length 1073741825 exceeds maximum 1073741824 bytes");
  r = writer_->append_entry(1, {}, huge, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Invalid input: value length 1073741825 exceeds maximum 1073741824 bytes");
  EXPECT_EQ(writer_->append_offset(), 512u);
  EXPECT_EQ(testing::file_size(path()), 512u);
}

TEST_F(WriterTest, Voids) {
  ASSERT_TRUE(writer_->write_void(1000, 63));
  auto v = writer_->read_entry(1000, true);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header.entry_type, 6);
  EXPECT_TRUE(v->value.empty());
  ASSERT_TRUE(writer_->write_void(2000, 100));
  EXPECT_EQ(writer_->read_entry(2000, true)->value, Bytes(37, 0));
  auto small = writer_->write_void(3000, 62);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().display(),
            "Corrupt entry at offset 3000: Void size 62 is smaller than minimum entry size 63");
  // write_entry_at changes no writer state.
  auto count = writer_->header().entry_count;
  ASSERT_TRUE(writer_->write_entry_at(5000, 1, bytes_of("k"), bytes_of("v"), 0, 0));
  EXPECT_EQ(writer_->header().entry_count, count);
  EXPECT_EQ(writer_->append_offset(), 512u);
}

TEST_F(WriterTest, DamagedEntriesFailAsThatEntry) {
  auto a = writer_->append_entry(1, bytes_of("k"), bytes_of("hello"), 0, 0);
  ASSERT_TRUE(a);
  const std::uint64_t at = a->first;
  struct Case {
    const char* name;
    std::uint64_t offset;
    Bytes patch;
    bool verify;
    std::string display;
  };
  const Case cases[] = {
      {"flipped value, unverified", at + 63 + 1, {'J'}, false, ""},
      {"flipped value, verified",
       at + 63 + 1,
       {'J'},
       true,
       fmt::format("Corrupt entry at offset {0}: Hash verification failed for entry at offset "
                   "{0}. Data may be corrupt.",
                   at)},
      {"compression 2",
       at + 9,
       {2},
       false,
       "Corrupt entry at offset 0: Invalid compression algorithm: 0x02"},
      {"type 9", at + 5, {9}, false, "Invalid entry type: 0x09"},
      {"algorithm 7", at + 7, {7, 0}, false, "Invalid hash algorithm: 0x0007"},
      {"bad magic", at, {0}, false, "Invalid magic bytes"},
      {"lengths exceed total",
       at + 15,
       {200, 0, 0, 0},
       false,
       fmt::format("Corrupt entry at offset {}: key_length (1) + value_length (200) exceeds "
                   "total_length (69) minus header (63)",
                   at)},
      {"total below header",
       at + 27,
       {10, 0, 0, 0},
       false,
       fmt::format("Corrupt entry at offset {}: total_length (10) is smaller than the entry "
                   "header (63)",
                   at)},
      {"total past file end", at + 27, {0xFF, 0xFF, 0xFF, 0x7F}, false, "Unexpected end of file"},
  };
  const Bytes original = testing::read_file(path());
  for (const auto& c : cases) {
    testing::write_file(path(), original);
    testing::patch_file(path(), c.offset, c.patch);
    // A read by hash passes the index's length; it must fail exactly as the plain read.
    for (const auto& r :
         {writer_->read_entry(at, c.verify), writer_->read_entry(at, c.verify, a->second)}) {
      if (c.display.empty()) {
        EXPECT_TRUE(r) << c.name;
      } else {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.display) << c.name;
      }
    }
  }
  testing::write_file(path(), original);
  auto past = writer_->read_entry(1 << 20, false);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), EngineErrorKind::UnexpectedEof);
}

TEST_F(WriterTest, ReadWithTheIndexLengthMatchesThePlainRead) {
  auto a = writer_->append_entry(2, bytes_of("key-a"), bytes_of("value-a"), 1, 0);
  auto b = writer_->append_entry(3, bytes_of("key-b"), Bytes(5000, 7), 0, 0);
  ASSERT_TRUE(a && b);
  for (const auto& [offset, length] : {*a, *b}) {
    auto plain = writer_->read_entry(offset, true);
    ASSERT_TRUE(plain);
    // The right length, a wrong one (the entry's own fields win) and one past the log.
    for (std::uint32_t given : {length, length - 1, length + 1, std::uint32_t{1} << 24}) {
      auto read = writer_->read_entry(offset, true, given);
      ASSERT_TRUE(read) << given << ": " << read.error().display();
      EXPECT_EQ(read->header, plain->header) << given;
      EXPECT_EQ(read->key, plain->key) << given;
      EXPECT_EQ(read->value, plain->value) << given;
    }
  }
  // An entry written after the first reads is found as well (the log grew since).
  auto c = writer_->append_entry(2, bytes_of("key-c"), bytes_of("late"), 0, 0);
  ASSERT_TRUE(c);
  auto late = writer_->read_entry(c->first, true, c->second);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->value, bytes_of("late"));
  // Past the end of the log nothing is mapped: the read fails as the plain one does.
  auto past = writer_->read_entry(1 << 20, false, 100);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), EngineErrorKind::UnexpectedEof);
}

TEST_F(WriterTest, BatchAppendIsTheSameAsSingleAppends) {
  TypedEntryList batch;
  batch.push(2, bytes_of("one"), bytes_of("first"));
  // Larger than the batch's write buffer: written from its own bytes.
  batch.push(1, bytes_of("two"), Bytes((4 << 20) + 10, 9));
  batch.push(3, bytes_of("three"), {});
  const auto before = writer_->header().entry_count;
  const std::uint64_t start = writer_->append_offset();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> placed;
  ASSERT_TRUE(writer_->append_batch(batch, placed));
  ASSERT_EQ(placed.size(), 3u);
  std::uint64_t expected_at = start;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = batch.entries[i];
    EXPECT_EQ(placed[i].first, expected_at) << i;
    EXPECT_EQ(placed[i].second, 63 + e.key.size() + e.value.size()) << i;
    expected_at += placed[i].second;
    auto read = writer_->read_entry(placed[i].first, true);
    ASSERT_TRUE(read) << i << ": " << read.error().display();
    EXPECT_EQ(read->header.entry_type, e.entry_type);
    // Batch entries are marked, so that a rebuild can leave out a batch never committed.
    EXPECT_EQ(read->header.flags, kBatchEntryFlag);
    EXPECT_EQ(read->key, e.key);
    EXPECT_EQ(read->value, e.value);
  }
  EXPECT_EQ(writer_->append_offset(), expected_at);
  EXPECT_EQ(writer_->header().entry_count, before + 3);
  // The next single append follows the batch.
  auto next = writer_->append_entry(2, bytes_of("four"), {}, 0, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, expected_at);
}

TEST_F(WriterTest, HeaderUpdatesAlternateSlots) {
  FileHeader h = writer_->header();
  h.hot_tail_offset = 1234;
  h.generation = 999;  // callers cannot move the generation
  ASSERT_TRUE(writer_->update_header(h));
  EXPECT_EQ(writer_->active_slot(), 1u);
  EXPECT_EQ(writer_->header().generation, 2u);
  auto raw = testing::read_file(path());
  auto copy_b = FileHeader::decode(ByteSpan(raw).subspan(256, 256));
  ASSERT_TRUE(copy_b);
  EXPECT_EQ(copy_b->hot_tail_offset, 1234u);
  ASSERT_TRUE(writer_->update_header_synced(h));
  EXPECT_EQ(writer_->active_slot(), 0u);
  auto reopened = AppendWriter::open(path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->header().generation, 3u);
  EXPECT_EQ(reopened->append_offset(), testing::file_size(path()));
}

// The zeros written ahead of the log are known to be there until something truncates the
// file, so the header each commit writes does not send the next commit to ask the file its
// length. The first cut below is made with a plain ftruncate, which no engine code makes: the
// writer, not told of it, commits into the room it remembers and leaves the file ending at
// the commit, where a writer that asked would have written the room again. A truncate_fd,
// the engine's one way to shorten a file, makes the next commit write the room anew.
TEST_F(WriterTest, RoomAheadOutlivesHeaderWritesUntilATruncation) {
  const Bytes head = bytes_of("head");
  auto commit_round = [&](int n) {
    ASSERT_TRUE(writer_->append_entry(1, bytes_of(fmt::format("key {}", n)), {}, 0, 0));
    ASSERT_TRUE(writer_->can_commit_unsynced()) << n;
    ASSERT_TRUE(writer_->append_commit_entry(head)) << n;
    ASSERT_TRUE(writer_->update_header_unsynced(writer_->header())) << n;
  };
  FileHeader h = writer_->header();
  h.hot_tail_offset = writer_->append_offset();
  ASSERT_TRUE(writer_->update_header_synced(h));
  commit_round(0);
  ASSERT_GT(testing::file_size(path()), writer_->append_offset()) << "no room was made";

  auto fd = open_fd(path().c_str(), O_RDWR);
  ASSERT_TRUE(fd);
  UniqueFd other(*fd);
  ASSERT_EQ(::ftruncate(other.get(), static_cast<off_t>(writer_->append_offset())), 0);
  commit_round(1);
  EXPECT_EQ(testing::file_size(path()), writer_->append_offset())
      << "the commit after a header write asked the file its length again";

  ASSERT_TRUE(truncate_fd(other.get(), writer_->append_offset()));
  commit_round(2);
  const std::uint64_t log_end = writer_->append_offset();
  const Bytes raw = testing::read_file(path());
  ASSERT_GE(raw.size(), log_end + AppendWriter::kMinRoomAhead)
      << "the commit after a truncation did not write the room again";
  EXPECT_TRUE(std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(log_end), raw.end(),
                          [](std::uint8_t b) { return b == 0; }));
}

// A batch of kMinRoomAhead or more lengthens the file itself: zeros ahead of it would reach
// the disk once and again as the next batch's log. A small commit behind it still finds room
// made ahead of it, so that its sync writes no new length.
TEST_F(WriterTest, LargeBatchesMakeNoRoomAheadSmallCommitsDo) {
  const Bytes head = bytes_of("head");
  FileHeader h = writer_->header();
  h.hot_tail_offset = writer_->append_offset();
  ASSERT_TRUE(writer_->update_header_synced(h));
  struct Case {
    std::size_t entries;
    std::size_t value_size;
    bool room_expected;
  };
  const Case cases[] = {
      {200, 1000, false},   // ~210 KB, written with its commit entry in one write
      {1, 10, true},        // a single small commit
      {1500, 1000, false},  // beyond the writer's 1 MiB buffer: two writes, both large
  };
  for (const Case& c : cases) {
    TypedEntryList batch;
    for (std::size_t i = 0; i < c.entries; ++i) {
      batch.push(1, bytes_of(fmt::format("key {} {}", c.entries, i)), Bytes(c.value_size, 7));
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> placed;
    ASSERT_TRUE(writer_->can_commit_unsynced());
    ASSERT_TRUE(writer_->append_batch_and_commit(batch, placed, head));
    ASSERT_TRUE(writer_->update_header_unsynced(writer_->header()));
    const std::uint64_t length = testing::file_size(path());
    if (c.room_expected) {
      EXPECT_GE(length, writer_->append_offset() + AppendWriter::kMinRoomAhead) << c.entries;
    } else {
      EXPECT_EQ(length, writer_->append_offset()) << c.entries << " entries made room ahead";
    }
    // Whatever room lies ahead, the entries read back where they were placed.
    auto last = writer_->read_entry(placed.back().first, true);
    ASSERT_TRUE(last) << last.error().display();
    EXPECT_EQ(last->value, Bytes(c.value_size, 7));
  }
}

TEST_F(WriterTest, CopyRangeInChunks) {
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(pwrite_all(writer_->fd(), data.data(), data.size(), 1000));
  ASSERT_TRUE(writer_->copy_range(1000, 5000, 1000, 300));  // 300, 300, 300, 100
  auto raw = testing::read_file(path());
  ASSERT_EQ(raw.size(), 6000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), raw.begin() + 5000));
  EXPECT_TRUE(writer_->copy_range(0, 0, 0));
}

TEST_F(WriterTest, CreateRefusesExistingFile) {
  auto again = AppendWriter::create(path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EngineErrorKind::IoError);
}

TEST(TypedEntryList, TypeCodes) {
  TypedEntryList list;
  for (std::uint8_t t = 1; t <= 8; ++t) list.push(t, {}, {});
  const std::uint8_t expected[] = {0, 1, 2, 3, 4, 5, 7, 9};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(list.entries[i].type_code, expected[i]);
}

}  // namespace
}  // namespace zelkon::engine
