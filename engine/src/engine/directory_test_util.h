// Test helpers for the directory tree tests: a fresh database with its root directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/engine_test_util.h"
#include "engine/entry_records.h"
#include "engine/list_directory.h"
#include "engine/storage_engine.h"

namespace zelkon::engine::testing {

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline ChildEntry file_child(std::string name, std::uint8_t fill = 0x11) {
  ChildEntry e;
  e.entry_type = 2;
  e.hash = Bytes(32, fill);
  e.total_size = name.size();
  e.created_at = 1;
  e.updated_at = 2;
  e.name = std::move(name);
  e.indexed_at = 3;
  return e;
}

inline std::vector<std::string> names_of(const std::vector<ChildEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// A database in a scratch directory, created with its root directory in place.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = StorageEngine::create(path());
    ASSERT_TRUE(e) << e.error().display();
    engine_ = *e;
    auto root = ensure_root_directory(*engine_);
    ASSERT_TRUE(root) << root.error().display();
  }
  std::string path() const { return dir_.file("state.zelkon"); }
  void reopen() {
    engine_.reset();
    auto e = StorageEngine::open(path());
    ASSERT_TRUE(e) << e.error().display();
    engine_ = *e;
  }
  StorageEngine& engine() { return *engine_; }

  TempDir dir_;
  std::shared_ptr<StorageEngine> engine_;
};

}  // namespace zelkon::engine::testing
