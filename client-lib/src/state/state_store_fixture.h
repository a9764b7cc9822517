// Tests over a state store of their own: a database in a temporary folder named after the test,
// removed afterwards, and opened again on request to see what a fresh open reads.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "state/state_store.h"

namespace zelkon::state {

class StateStoreFixture : public ::testing::Test {
 protected:
  explicit StateStoreFixture(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           (prefix_ + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    open();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Closes the store, if open, and opens the database again.
  void open() {
    store_.reset();
    auto opened = StateStore::open((dir_ / "state.zelkon").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_.emplace(std::move(*opened));
  }
  const StateStore& store() const { return *store_; }

  std::filesystem::path dir_;
  std::optional<StateStore> store_;

 private:
  std::string prefix_;
};

}  // namespace zelkon::state
