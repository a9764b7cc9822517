// A fixture of route tests: the local API's router over a real shared state whose
// configuration and database live in a folder of the test's own.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/api_router.h"
#include "api/client_state.h"

namespace zelkon::api::testing {

class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("router_fixture_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    auto state = ClientState::create({.bind = "127.0.0.1",
                                      .port = 0,
                                      .config_file = dir_ / "config.yaml",
                                      .db_file = dir_ / "data" / "state.zelkon"});
    ASSERT_TRUE(state) << state.error().text();
    state_ = *state;
    router_ = api_router(state_);
  }
  void TearDown() override {
    state_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::shared_ptr<ClientState> state_;
  Router router_;
};

}  // namespace zelkon::api::testing
