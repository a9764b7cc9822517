// Reclamation tests: a workload of folders rewritten in rounds, and checks of what reads back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/read_file.h"
#include "engine/reclaim.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"

namespace zelkon::engine::testing {

using Contents = std::map<std::string, std::string>;

inline ByteSpan span_of(const std::string& s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline std::string content(int round, int file) {
  return fmt::format("{{\"round\":{},\"file\":{},\"pad\":\"{}\"}}", round, file,
                     std::string(40 + file % 50, 'x'));
}

// Rounds that rewrite every file of two folders (one large enough to be a B-tree), in
// batches and one by one; returns what the files hold after the last round.
inline Contents write_rounds(StorageEngine& engine, int rounds, int files) {
  Contents now;
  for (int round = 0; round < rounds; ++round) {
    std::vector<FileToStore> batch;
    for (int f = 0; f < files; ++f) {
      const std::string path = fmt::format("/big/file-{}.json", f);
      batch.push_back(FileToStore{path, Bytes(), std::nullopt});
      const std::string c = content(round, f);
      batch.back().data.assign(c.begin(), c.end());
      now[path] = c;
    }
    EXPECT_TRUE(store_files_batch(engine, RequestContext::system(), std::move(batch)));
    for (int f = 0; f < 5; ++f) {
      const std::string path = fmt::format("/small/sub/file-{}.txt", f);
      const std::string c = content(round + 100, f);
      EXPECT_TRUE(store_file(engine, RequestContext::system(), path, span_of(c), std::nullopt));
      now[path] = c;
    }
  }
  return now;
}

// Stores `files` files under the folder `/{folder}` in one batch (of `round`'s contents) and
// adds them to `expected`: a batch of a few thousand grows the index block of a small database.
inline void store_folder(StorageEngine& engine, const std::string& folder, int files, int round,
                         Contents& expected) {
  std::vector<FileToStore> batch;
  for (int f = 0; f < files; ++f) {
    const std::string path = fmt::format("/{}/file-{}.json", folder, f);
    const std::string c = content(round, f);
    batch.push_back(FileToStore{path, Bytes(c.begin(), c.end()), std::nullopt});
    expected[path] = c;
  }
  ASSERT_TRUE(store_files_batch(engine, RequestContext::system(), std::move(batch)));
}

inline void expect_contents(const StorageEngine& engine, const Contents& expected,
                            const std::string& where) {
  for (const auto& [path, c] : expected) {
    auto bytes = read_file(engine, path);
    ASSERT_TRUE(bytes) << where << ": " << path << ": " << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c) << where << ": " << path;
  }
}

// Every key a walk from `root` reaches in the engine's current state.
inline KeySet reachable_from(StorageEngine& engine, ByteSpan root) {
  KeySet keys;
  std::uint64_t entries = 0, bytes = 0;
  EntryReader reader = [&](ByteSpan key) { return engine.get_entry_value(key); };
  EXPECT_TRUE(mark_reachable(reader, root, 32, keys, entries, bytes));
  return keys;
}

}  // namespace zelkon::engine::testing
