// The open's counts from the census a hot tail saved: after a shutdown, after a kill, from a
// file written before the census existed, after a flush that a crash cut short, and the pages
// the open no longer checks up front.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "engine/commit_replay.h"
#include "engine/directory_test_util.h"
#include "engine/engine_count.h"
#include "engine/engine_test_util.h"
#include "engine/hot_tail.h"
#include "engine/kv_stages.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::CapturedLog;
using testing::TempDir;

constexpr std::size_t kH = 32;
// Entry types and the index type code each is counted under.
constexpr std::uint8_t kChunk = 1, kSnapshot = 5, kFork = 7, kSymlink = 8;

Bytes key(std::string_view name) {
  Bytes k(kH, 0);
  // Spread over the buckets like digests: a few bytes of a simple hash lead the key.
  std::uint64_t h = 1469598103934665603ull;
  for (char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  for (std::size_t i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(h >> (8 * i));
  std::copy(name.begin(), name.begin() + std::min(name.size(), kH - 8), k.begin() + 8);
  return k;
}

// What the engine holds, to check reads against: key -> value (empty when deleted).
using Model = std::map<Bytes, Bytes>;

// Commits `items` (type, key name, value) as one batch; with no engine, only notes them in
// `model` (what a killed child committed).
void commit(StorageEngine* e, Model& model,
            const std::vector<std::tuple<std::uint8_t, std::string, std::string>>& items) {
  TypedEntryList batch;
  for (const auto& [type, name, value] : items) {
    batch.push(type, key(name), bytes_of(value));
    model[key(name)] = bytes_of(value);
  }
  if (e == nullptr) return;
  auto r = e->commit_batch(std::move(batch), key("head"));
  ASSERT_TRUE(r) << r.error().display();
}

void commit_many(StorageEngine* e, Model& model, std::uint8_t type, std::string_view prefix,
                 int count) {
  std::vector<std::tuple<std::uint8_t, std::string, std::string>> items;
  for (int i = 0; i < count; ++i) {
    items.emplace_back(type, fmt::format("{}{}", prefix, i), fmt::format("{} value {}", prefix, i));
  }
  commit(e, model, items);
}

// Every counter an open takes from the census equals a count over the whole index, and every
// key reads its committed value.
void expect_counted_right(StorageEngine& e, const Model& model) {
  const OpenCount full = initialize_counters(e);
  const EngineCounters& opened = *e.counters();
  EXPECT_EQ(opened.chunks.load(), full.counters->chunks.load());
  EXPECT_EQ(opened.snapshots.load(), full.counters->snapshots.load());
  EXPECT_EQ(opened.forks.load(), full.counters->forks.load());
  EXPECT_EQ(opened.symlinks.load(), full.counters->symlinks.load());
  std::size_t live = 0;
  for (const auto& [k, v] : model) {
    auto r = e.get_entry(k);
    ASSERT_TRUE(r) << r.error().display();
    if (v.empty()) {
      EXPECT_FALSE(*r);
    } else {
      ASSERT_TRUE(*r);
      EXPECT_EQ((**r).value, v);
      ++live;
    }
  }
  EXPECT_GT(live, 0u);
}

std::optional<KvCensus> saved_census(const std::string& path) {
  auto writer = AppendWriter::open(path);
  if (!writer) return std::nullopt;
  const FileHeader h = writer->header();
  auto fd = open_fd(path.c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  UniqueFd file(*fd);
  auto tail = h.checkpoint_offset != 0 ? read_checkpoint(file.get(), h, kH)
                                       : read_hot_tail(file.get(), h.hot_tail_offset, kH);
  return tail ? tail->census : std::nullopt;
}

class OpenCensus : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("db.zelkon"); }
  std::shared_ptr<StorageEngine> open(CapturedLog* logs = nullptr) {
    auto e = StorageEngine::open(path());
    EXPECT_TRUE(e) << e.error().display();
    if (logs) {
      EXPECT_FALSE(logs->contains("counting every page"));
    }
    return e ? *e : nullptr;
  }
  // Chunks, snapshots, symlinks and forks in the pages, three deleted, then a shutdown. With
  // `for_rebuild` only what a rebuild from the log indexes as it was: no forks (their type is
  // a commit entry's) and no deletes (they have no deletion record).
  void fill(bool for_rebuild = false) {
    auto e = *StorageEngine::create(path());
    commit_many(e.get(), model_, kChunk, "chunk", 120);
    commit_many(e.get(), model_, kSnapshot, "snap", 3);
    commit_many(e.get(), model_, kSymlink, "link", 5);
    if (for_rebuild) return;
    commit_many(e.get(), model_, kFork, "fork", 4);
    for (const char* name : {"chunk7", "snap1", "link2"}) {
      ASSERT_TRUE(e->mark_deleted(key(name)));
      model_[key(name)].clear();
    }
    commit(e.get(), model_, {{kChunk, "chunk-after-deletes", "x"}});
  }
  // Changes behind the checkpoint of the first commit: new keys, a key of another kind than
  // before, a deleted key stored again.
  void change_after_open(StorageEngine* e, Model& model) {
    commit(e, model, {{kChunk, "late0", "a"}});  // the checkpoint
    commit_many(e, model, kSnapshot, "late-snap", 2);
    commit(e, model, {{kSymlink, "chunk3", "now a link"}, {kChunk, "chunk7", "back"}});
  }

  TempDir dir_;
  Model model_;
};

TEST_F(OpenCensus, CountsAfterShutdownKillAndOlderFileMatchAFullCount) {
  fill();
  {
    SCOPED_TRACE("after a shutdown");
    ASSERT_TRUE(saved_census(path()));
    CapturedLog logs;
    auto e = open(&logs);
    expect_counted_right(*e, model_);
    EXPECT_EQ(e->counters()->snapshots.load(), 2u);
  }
  {
    SCOPED_TRACE("after a kill behind a checkpoint");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto e = StorageEngine::open(path());
      if (!e) ::_exit(2);
      Model ignored;
      change_after_open(e->get(), ignored);
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    change_after_open(nullptr, model_);
    ASSERT_NE(AppendWriter::open(path())->header().checkpoint_offset, 0u);
    ASSERT_TRUE(saved_census(path()));
    CapturedLog logs;
    auto e = open(&logs);
    EXPECT_TRUE(logs.contains("replaying")) << "the kill left commits behind the checkpoint";
    expect_counted_right(*e, model_);
    EXPECT_EQ(e->counters()->snapshots.load(), 4u);
    EXPECT_EQ(e->counters()->symlinks.load(), 5u);  // 4 left, and chunk3 became one
  }
  {
    SCOPED_TRACE("a file whose hot tail has no census");
    {
      auto writer = AppendWriter::open(path());
      const std::uint64_t at = writer->header().hot_tail_offset;
      auto tail = read_hot_tail(writer->fd(), at, kH);
      ASSERT_TRUE(tail && tail->census);
      auto end = write_hot_tail(writer->fd(), at, tail->entries, tail->voids, kH);
      ASSERT_TRUE(end);
      ASSERT_EQ(::ftruncate(writer->fd(), static_cast<off_t>(*end)), 0);
    }
    ASSERT_FALSE(saved_census(path()));
    auto e = open();
    expect_counted_right(*e, model_);
    e.reset();
    EXPECT_TRUE(saved_census(path())) << "its next shutdown saves one";
  }
}

// A checkpoint writes its pages before its header: a crash between them leaves pages that
// already hold entries of the commits the next open replays. The census saved before them
// no longer describes those pages, so the open counts them anew.
TEST_F(OpenCensus, PagesWrittenAfterTheSavedCensusAreCountedAnew) {
  fill();
  Bytes before_pages;
  {
    auto e = open();
    change_after_open(e.get(), model_);
    before_pages = testing::read_file(path());  // every commit is synced: what a kill leaves
  }                                             // the shutdown writes the pages
  const Bytes after_pages = testing::read_file(path());
  auto header = AppendWriter::open(path())->header();
  const std::uint64_t from = header.kv_block_offset;
  const std::uint64_t to = from + header.kv_block_length;
  ASSERT_LE(to, before_pages.size());
  std::copy(after_pages.begin() + static_cast<std::ptrdiff_t>(from),
            after_pages.begin() + static_cast<std::ptrdiff_t>(to),
            before_pages.begin() + static_cast<std::ptrdiff_t>(from));
  testing::write_file(path(), before_pages);

  CapturedLog logs;
  auto e = StorageEngine::open(path());
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_TRUE(logs.contains("KV pages were written after the saved census"));
  expect_counted_right(**e, model_);
  EXPECT_EQ((*e)->counters()->snapshots.load(), 4u);
}

// The open reads no page it does not need: a page whose entries are damaged is found by the
// first read of it, which fails with an error naming it (never a wrong value or a missing key),
// and the next open rebuilds the index from the log. A page damaged only behind its last entry,
// where every writer leaves zeros, still gives right answers: no read uses those bytes.
TEST_F(OpenCensus, DamagedPageFailsItsReadsUntilTheNextOpenRebuilds) {
  struct Case {
    const char* name;
    // The byte to flip, from the page's offset and entry count.
    std::function<std::uint64_t(std::uint64_t at, std::uint16_t count)> byte;
    bool reads_fail;
  };
  const Case cases[] = {
      {"an entry's offset", [](std::uint64_t at, std::uint16_t) { return at + 10 + kH + 3; },
       true},
      {"a byte behind the last entry",
       [](std::uint64_t at, std::uint16_t count) { return at + 10 + count * (kH + 13) + 5; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    model_.clear();
    fill(true);
    const FileHeader h = AppendWriter::open(path())->header();
    const std::uint64_t page = kv_page_size(kH);
    Bytes raw = testing::read_file(path());
    std::set<Bytes> in_damaged_page;
    for (std::uint64_t at = h.kv_block_offset;
         at + page <= h.kv_block_offset + h.kv_block_length; at += page) {
      const std::uint16_t count = load_u16_le(&raw[at + 8]);
      if (count == 0 || count == KvPage::kCapacity) continue;
      for (std::uint16_t i = 0; i < count; ++i) {
        const auto entry = raw.begin() + static_cast<std::ptrdiff_t>(at + 10 + i * (kH + 13));
        in_damaged_page.emplace(entry, entry + kH);
      }
      testing::flip_byte(path(), c.byte(at, count));
      break;
    }
    ASSERT_FALSE(in_damaged_page.empty());

    {
      auto e = open();
      for (const auto& [k, v] : model_) {
        auto r = e->get_entry(k);
        if (c.reads_fail && in_damaged_page.contains(k)) {
          ASSERT_FALSE(r) << "a key of the damaged page must not read as present or absent";
          EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptEntry);
          EXPECT_NE(r.error().display().find("failed its checks"), std::string::npos);
        } else {
          ASSERT_TRUE(r) << r.error().display();
          EXPECT_EQ(*r ? (**r).value : Bytes(), v);
        }
      }
    }
    CapturedLog logs;
    auto e = open();
    EXPECT_EQ(logs.contains("rebuilding KV index"), c.reads_fail);
    expect_counted_right(*e, model_);
  }
}

// A gap list that claims an indexed entry's bytes makes the open rebuild the index: checked
// against every entry when no CRC covers the list (here a census section that fails its CRC),
// against the buffered entries when a census section covers it.
TEST_F(OpenCensus, GapsOverAnIndexedEntryAreFound) {
  struct Case {
    const char* name;
    bool victim_buffered;  // in the hot tail's entries, over its page entry
    bool damage_section;
  };
  for (const Case c : {Case{"list no CRC covers", false, true},
                       Case{"entry buffered over the saved census", true, false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    model_.clear();
    fill(true);
    std::optional<KvPage::Location> victim;
    {
      auto e = open();
      victim = e->snapshot()->get(key("chunk5")).transform([](const KvEntry& v) {
        return KvPage::Location{v.offset, v.length, v.flags};
      });
    }
    ASSERT_TRUE(victim);
    {
      auto writer = AppendWriter::open(path());
      const std::uint64_t at = writer->header().hot_tail_offset;
      auto tail = read_hot_tail(writer->fd(), at, kH);
      ASSERT_TRUE(tail && tail->census);
      std::vector<KvEntry> entries = tail->entries;
      if (c.victim_buffered) {
        entries.push_back(KvEntry{key("chunk5"), victim->offset, victim->length, victim->flags});
      }
      const HotVoid lie{victim->offset, victim->length};
      auto end = write_hot_tail(writer->fd(), at, entries, std::span(&lie, 1), kH, &*tail->census);
      ASSERT_TRUE(end);
      ASSERT_EQ(::ftruncate(writer->fd(), static_cast<off_t>(*end)), 0);
      if (c.damage_section) testing::flip_byte(path(), *end - 10);
    }
    ASSERT_EQ(saved_census(path()).has_value(), !c.damage_section);
    CapturedLog logs;
    auto e = open();
    EXPECT_TRUE(logs.contains("overlap indexed entries"));
    EXPECT_TRUE(e->voids().empty() ||
                e->voids().front().offset + e->voids().front().size <= victim->offset ||
                e->voids().front().offset >= victim->offset + victim->length);
    expect_counted_right(*e, model_);
  }
}

}  // namespace
}  // namespace zelkon::engine
