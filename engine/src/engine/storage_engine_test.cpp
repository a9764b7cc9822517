// StorageEngine: create/open/shutdown, stores and reads, tombstones, batches and HEAD.
#include "engine/storage_engine.h"
#include "engine/storage_engine_internals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/map_resident_limit.h"

namespace zelkon::engine {
namespace {

using testing::CapturedLog;
using testing::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes key_of(std::string_view name) {
  Digest d = blake3(name);
  return Bytes(d.begin(), d.end());
}
Bytes value_of(const std::optional<Entry>& e) { return e ? e->value : Bytes{}; }

class EngineTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("state.zelkon"); }
  std::shared_ptr<StorageEngine> create() {
    auto e = StorageEngine::create(path());
    EXPECT_TRUE(e) << e.error().display();
    return e ? *e : nullptr;
  }
  std::shared_ptr<StorageEngine> open(const std::string& p) {
    auto e = StorageEngine::open(p);
    EXPECT_TRUE(e) << e.error().display();
    return e ? *e : nullptr;
  }
  // Entries "k0" .. in a new database, its engine closed again.
  void store_entries(int count, const std::function<Bytes(int)>& value) {
    auto engine = create();
    ASSERT_TRUE(engine);
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(engine->store_entry(2, key_of(fmt::format("k{}", i)), value(i), 0, 0));
  }
  // The file as a kill at this moment would leave it (every write has reached the OS).
  std::string crash_copy(const std::string& name = "crashed.zelkon") {
    std::string copy = dir_.file(name);
    std::filesystem::copy_file(path(), copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
  }
  TempDir dir_;
};

TEST_F(EngineTest, CreateLaysOutNewFile) {
  auto engine = create();
  ASSERT_TRUE(engine);
  EXPECT_EQ(testing::file_size(path()), 66066u);
  FileHeader h = engine->header();
  EXPECT_EQ(h.generation, 2u);
  EXPECT_EQ(h.kv_block_offset, 512u);
  EXPECT_EQ(h.kv_block_length, 65536u);
  EXPECT_EQ(h.hot_tail_offset, 66048u);
  auto raw = testing::read_file(path());
  auto copy_b = FileHeader::decode(ByteSpan(raw).subspan(256, 256));
  ASSERT_TRUE(copy_b);
  EXPECT_EQ(copy_b->generation, 2u);
  auto offset = engine->store_entry(2, key_of("a"), bytes_of("v"), 0, 0);
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, 66048u);
  // Creating over an existing file fails and leaves it alone.
  engine.reset();
  auto before = testing::read_file(path());
  auto again = StorageEngine::create(path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EngineErrorKind::IoError);
  EXPECT_EQ(testing::read_file(path()), before);
}

TEST_F(EngineTest, OneWriterPerDatabaseFileUnderAnyName) {
  auto engine = create();
  std::filesystem::create_symlink(path(), dir_.file("link.zelkon"));
  std::filesystem::create_hard_link(path(), dir_.file("hard.zelkon"));
  // In this process, under its own name or another one of the same file.
  for (const std::string& name : {path(), dir_.file("link.zelkon"), dir_.file("hard.zelkon")}) {
    auto second = StorageEngine::open(name);
    ASSERT_FALSE(second) << name;
    EXPECT_EQ(second.error().display(),
              fmt::format("IO error: Database '{}' is already open in this process. Share the "
                          "open handle instead of opening it again.",
                          name));
  }
  // In another process.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = StorageEngine::open(dir_.file("link.zelkon"));
    const std::string text = other ? "opened" : other.error().display();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string seen;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(seen, fmt::format("IO error: Database '{}' is locked by another process. Only one "
                              "process can open a database at a time.",
                              dir_.file("link.zelkon")));
  engine.reset();
  EXPECT_TRUE(open(dir_.file("link.zelkon")));
}

// A log read through a file that shrank under the handle fails as a read, never with SIGBUS.
TEST_F(EngineTest, ReadOfAShrunkFileFailsInsteadOfCrashing) {
  auto engine = create();
  std::vector<Bytes> keys;
  for (int i = 0; i < 50; ++i) {
    keys.push_back(key_of(fmt::format("k{}", i)));
    ASSERT_TRUE(
        engine->store_entry(2, keys.back(), Bytes(3000, static_cast<std::uint8_t>(i)), 0, 0));
  }
  ASSERT_TRUE(engine->get_entry(keys.back()));  // reads that may map or cache the log
  std::filesystem::resize_file(path(), 70000);
  for (const Bytes& key : keys) {
    auto r = engine->get_entry(key);
    if (r && r->has_value()) continue;  // still inside the file
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineErrorKind::UnexpectedEof);
  }
}

TEST_F(EngineTest, StoreReadAndCleanReopen) {
  auto engine = create();
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i < 700; ++i) {  // more than one page flush
    auto o = engine->store_entry(2, key_of(fmt::format("k{}", i)),
                                 bytes_of(fmt::format("value {}", i)), 0, 0);
    ASSERT_TRUE(o) << o.error().display();
    offsets.push_back(*o);
  }
  auto first = engine->store_entry(2, key_of("dup"), bytes_of("one"), 0, 0);
  auto second = engine->store_entry(2, key_of("dup"), bytes_of("two"), 0, 0);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(value_of(*engine->get_entry(key_of("dup"))), bytes_of("two"));
  EXPECT_FALSE(engine->get_entry(key_of("never"))->has_value());
  const std::uint64_t end = engine->header().hot_tail_offset;
  engine.reset();

  CapturedLog logs;
  engine = open(path());
  ASSERT_TRUE(engine);
  EXPECT_FALSE(logs.contains("dirty startup")) << fmt::format("{}", fmt::join(logs.lines, "\n"));
  EXPECT_GE(engine->header().hot_tail_offset, end);
  for (int i = 0; i < 700; ++i) {
    auto e = engine->get_entry_value(key_of(fmt::format("k{}", i)));
    ASSERT_TRUE(e && e->has_value()) << i;
    EXPECT_EQ((*e)->value, bytes_of(fmt::format("value {}", i)));
  }
  EXPECT_EQ(value_of(*engine->get_entry(key_of("dup"))), bytes_of("two"));
}

// Under a resident limit of one window (2 MiB) over a log of about 4 MiB, the maps read part
// of the entries themselves, send the rest to pread and drop their pages after a few thousand
// of those: every entry still reads back whole, through the index pages and the log alike.
TEST_F(EngineTest, ReadsUnderAResidentLimitFindEveryEntry) {
  constexpr int kEntries = 1600;
  auto value = [](int i) { return Bytes(2000 + i % 700, static_cast<std::uint8_t>(i)); };
  ASSERT_NO_FATAL_FAILURE(store_entries(kEntries, value));
  set_map_resident_limit(std::size_t{2} << 20);
  testing::ResidentLimitReset restore;
  auto engine = open(path());
  ASSERT_TRUE(engine);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kEntries; ++i) {
      auto e = engine->get_entry_value(key_of(fmt::format("k{}", i)));
      ASSERT_TRUE(e && e->has_value()) << round << " " << i;
      ASSERT_EQ((*e)->value, value(i)) << round << " " << i;
    }
  }
}

// Readers of the log and of the index pages (which search a page where it lies in the map)
// go on while the maps' pages are dropped again and again under them: every entry reads back
// whole, each read faulting in what it needs from the file cache.
TEST_F(EngineTest, EntriesReadBackWhileTheMapsReleaseTheirPages) {
  constexpr int kEntries = 1600;
  auto value = [](int i) { return Bytes(2000 + i % 700, static_cast<std::uint8_t>(i * 7)); };
  ASSERT_NO_FATAL_FAILURE(store_entries(kEntries, value));
  set_map_resident_limit(std::size_t{4} << 20);
  testing::ResidentLimitReset restore;
  auto engine = open(path());
  ASSERT_TRUE(engine);
  std::atomic<int> readers_left{2};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < 4; ++round) {
        for (int n = 0; n < kEntries; ++n) {
          const int i = r == 0 ? n : kEntries - 1 - n;
          auto e = engine->get_entry_value(key_of(fmt::format("k{}", i)));
          if (!e || !e->has_value() || (*e)->value != value(i)) wrong.fetch_add(1);
        }
      }
      readers_left.fetch_sub(1);
    });
  }
  int releases = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (readers_left.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    release_mapped_pages();
    ++releases;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(releases, 1);
}

TEST_F(EngineTest, TombstonesAndTypeListing) {
  auto engine = create();
  ASSERT_TRUE(engine->store_entry_flagged(5, key_of("snap1"), bytes_of("s1"), 4));
  ASSERT_TRUE(engine->store_entry_flagged(5, key_of("snap2"), bytes_of("s2"), 4));
  ASSERT_TRUE(engine->store_entry(2, key_of("file"), bytes_of("f"), 0, 0));
  auto snaps = *engine->entries_by_type(4);
  EXPECT_EQ(snaps.size(), 2u);

  ASSERT_TRUE(engine->mark_deleted(key_of("snap1")));
  snaps = *engine->entries_by_type(4);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].second, bytes_of("s2"));
  EXPECT_FALSE(engine->get_entry(key_of("snap1"))->has_value());
  EXPECT_EQ(value_of(*engine->read_entry_including_deleted(key_of("snap1"))), bytes_of("s1"));
  EXPECT_EQ(value_of(*engine->get_entry_value_including_deleted(key_of("snap1"))), bytes_of("s1"));
  EXPECT_FALSE(engine->has_entry(key_of("snap1")));
  EXPECT_TRUE(engine->is_entry_deleted(key_of("snap1")));
  EXPECT_FALSE(engine->is_entry_deleted(key_of("snap2")));

  for (auto name : {"snap1", "nothing"}) {
    auto r = engine->mark_deleted(key_of(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), "Not found: Entry not found for hash: " + to_hex(key_of(name)));
  }
}

TEST_F(EngineTest, LengthLimitsReportKeyFirst) {
  auto engine = create();
  testing::HugeSpan big(kMaxEntryPart + 1);
  auto r = engine->store_entry(1, big.span(), big.span(), 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Invalid input: key length 1073741825 exceeds maximum 1073741824 bytes");
}

TEST_F(EngineTest, TransactionsAndDirCache) {
  auto engine = create();
  engine->begin_transaction();
  engine->begin_transaction();
  ASSERT_TRUE(engine->store_entry(2, key_of("t"), bytes_of("v"), 0, 0));
  const auto gen = engine->header().generation;
  const auto size_before = testing::file_size(path());
  engine->flush_hot_buffer();  // inner close
  engine->flush_hot_buffer();  // outer close: nothing lives in the index alone
  EXPECT_EQ(testing::file_size(path()), size_before);
  EXPECT_EQ(engine->header().generation, gen);
  // A deleted bit that no deletion record brings back is made durable at the outer close.
  engine->begin_transaction();
  engine->begin_transaction();
  ASSERT_TRUE(engine->mark_deleted(key_of("t")));
  engine->flush_hot_buffer();
  EXPECT_EQ(engine->header().generation, gen);
  engine->flush_hot_buffer();
  EXPECT_GT(engine->header().generation, gen);
  EXPECT_NE(engine->header().checkpoint_offset, 0u);
  engine->flush_hot_buffer();  // unmatched: harmless

  EXPECT_FALSE(engine->dir_cache_get(bytes_of("k")));
  engine->dir_cache_put(bytes_of("k"), bytes_of("1"));
  engine->dir_cache_put(bytes_of("k"), bytes_of("2"));
  EXPECT_EQ(engine->dir_cache_get(bytes_of("k")), bytes_of("2"));
}

TEST_F(EngineTest, BatchesCommitsAndHead) {
  auto engine = create();
  const auto size = testing::file_size(path());
  EXPECT_TRUE(engine->store_entries_batch({})->empty());
  EXPECT_EQ(testing::file_size(path()), size);

  Bytes h1 = key_of("head1");
  const std::uint64_t tail = engine->header().hot_tail_offset;
  EXPECT_TRUE(engine->commit_batch({}, h1)->empty());
  EXPECT_EQ(*engine->head_hash(), h1);
  // The first commit after an open is a checkpoint: the hot tail is kept in a checkpoint
  // entry (an empty buffer and gap list, and the census of pages holding no entry: 63 + 18 +
  // its section) and written again behind it.
  EXPECT_EQ(engine->header().checkpoint_offset, tail);
  EXPECT_EQ(engine->header().hot_tail_offset, tail + 63 + 18 + kCensusFixedSize + kCensusCrcSize);

  TypedEntryList batch;
  for (auto name : {"x", "y", "z"}) batch.push(3, key_of(name), bytes_of(std::string(name) + "!"));
  Bytes h2 = key_of("head2");
  auto gen = engine->header().generation;
  auto offsets = engine->commit_batch(batch, h2);
  ASSERT_TRUE(offsets);
  ASSERT_EQ(offsets->size(), 3u);
  const std::uint64_t each = 63 + 32 + 2;
  EXPECT_EQ((*offsets)[1], (*offsets)[0] + each);
  EXPECT_EQ((*offsets)[2], (*offsets)[1] + each);
  // The commit entry behind the batch (63 + key 32 + value 18 + HEAD 32) ends the committed
  // log; no header is written for it.
  EXPECT_EQ(engine->header().hot_tail_offset, (*offsets)[2] + each + 63 + 32 + 18 + 32);
  EXPECT_EQ(engine->header().generation, gen);
  EXPECT_EQ(engine->header().checkpoint_offset, tail);
  EXPECT_EQ(*engine->head_hash(), h2);
  EXPECT_EQ(value_of(*engine->get_entry(key_of("y"))), bytes_of("y!"));

  engine.reset();
  engine = open(path());
  EXPECT_EQ(*engine->head_hash(), h2);
}

TEST_F(EngineTest, ReadersRunBesideAWriter) {
  auto engine = create();
  constexpr int kEntries = 1500;  // several page flushes while readers run
  std::atomic<int> written{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (written.load() < kEntries) {
        const int known = written.load();
        for (int i = std::max(0, known - 50); i < known; ++i) {
          auto e = engine->get_entry(key_of(fmt::format("c{}", i)));
          if (!e || !*e || (*e)->value != bytes_of(fmt::format("v{}", i))) {
            if (!wrong.exchange(true)) {
              ADD_FAILURE() << "read of c" << i << " (known " << known << "): "
                            << (!e ? e.error().display() : (!*e ? "absent" : "other value"));
            }
          }
        }
      }
    });
  }
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(engine->store_entry(2, key_of(fmt::format("c{}", i)),
                                    bytes_of(fmt::format("v{}", i)), 0, 0));
    written.store(i + 1);
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(wrong.load());
}

TEST_F(EngineTest, OpenRefusesWhatIsNoDatabase) {
  struct Case {
    const char* name;
    std::optional<Bytes> content;  // none: no file at all
    EngineErrorKind kind;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, EngineErrorKind::IoError},
      {"300 bytes", Bytes(300, 0), EngineErrorKind::UnexpectedEof},
      {"garbage", Bytes(70000, 0x5A), EngineErrorKind::InvalidMagic},
  };
  for (const auto& c : cases) {
    std::string p = dir_.file(std::string("refused-") + c.name);
    if (c.content) testing::write_file(p, *c.content);
    auto r = StorageEngine::open(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
    if (c.content) {
      EXPECT_EQ(testing::read_file(p), *c.content) << c.name;
    }
  }
}

TEST_F(EngineTest, PatchExportIsRefused) {
  {
    auto engine = create();
    ASSERT_TRUE(engine->store_entry(2, key_of("a"), bytes_of("v"), 0, 0));
  }
  {
    auto writer = AppendWriter::open(path());
    FileHeader h = writer->header();
    h.database_kind = 2;
    h.base_version_hash.assign(32, 0xAB);
    h.target_version_hash.assign(32, 0xCD);
    ASSERT_TRUE(writer->update_header(h));
  }
  auto r = StorageEngine::open(path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::PatchDatabase);
  EXPECT_EQ(r.error().display(),
            fmt::format("Patch database: This is a patch export and cannot be used as a "
                        "standalone database.\n\nBase version:   {}\nTarget version: {}\n\nTo "
                        "apply this patch, import it into a database at the base version:\n"
                        "zelkon import --database <your.zelkon> --file {}",
                        std::string(64, 'a').replace(0, 64, to_hex(Bytes(32, 0xAB))),
                        to_hex(Bytes(32, 0xCD)), path()));
  // Shut down normally: the lock is free again.
  EXPECT_TRUE(acquire_lock_file(path() + ".lock"));
}

}  // namespace
}  // namespace zelkon::engine
