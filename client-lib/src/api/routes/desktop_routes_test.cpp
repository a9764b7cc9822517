// Tests of the pick-directory route's lifetime: a dialog the user leaves open must not hold the
// end of the routes (the client's shutdown), and its request still gets an answer.
#include "api/routes/desktop_routes.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace zelkon::api {
namespace {

using namespace std::chrono_literals;

// A dialog the user never closes: it ends only when stopped (or, if the stop never comes, at a
// deadline, so that the test fails instead of hanging).
class OpenForeverDialog final : public desktop::FolderDialog {
 public:
  std::expected<std::optional<std::string>, std::string> pick_directory(
      std::string_view, std::stop_token stop) override {
    shown_.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    stopped_ = stop.stop_requested();
    return stopped_ ? std::nullopt : std::optional<std::string>("/chosen/after/all");
  }
  std::promise<void> shown_;
  bool stopped_ = false;
};

TEST(PickDirectoryRoute, AnOpenDialogIsClosedWhenTheRoutesGo) {
  auto dialog = std::make_shared<OpenForeverDialog>();
  auto shown = dialog->shown_.get_future();
  auto handler = std::make_unique<Handler>(pick_directory_handler(dialog));
  Response answer = (*handler)(Request{});
  ASSERT_NE(answer.deferred, nullptr);
  ASSERT_EQ(shown.wait_for(10s), std::future_status::ready);

  // Dropping the routes stops the dialog and waits for its thread, well before its deadline.
  auto dropped = std::async(std::launch::async, [&] { handler.reset(); });
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(dialog->stopped_);
  auto taken = answer.deferred->take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->status, 200);
  EXPECT_EQ(taken->body, R"({"path":null})");
}

}  // namespace
}  // namespace zelkon::api
