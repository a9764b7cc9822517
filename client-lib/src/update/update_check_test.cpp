// Tests of the update service's addresses and of the check's bounded wait; the outcomes of
// the check are tested end to end through the executable.
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "update/update_endpoint.h"
#include "update_service.h"

namespace zelkon::update {
namespace {

// One process can run all the cases because the address functions read the environment on each
// call. A value of slashes only is not empty when it is tested, so it ends as an empty base and
// not as the built-in one.
TEST(UpdateEndpoint, FromTheEnvironmentWithoutTrailingSlashes) {
  const struct {
    const char* value;  // nullptr: unset
    std::string base;
  } cases[] = {
      {nullptr, "https://updates.zelkon.io"},
      {"", "https://updates.zelkon.io"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
      {"///", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("ZELKON_UPDATE_ENDPOINT", c.value, 1);
    } else {
      ::unsetenv("ZELKON_UPDATE_ENDPOINT");
    }
    EXPECT_EQ(update_base(), c.base);
    EXPECT_EQ(version_check_url(), c.base + "/api/version");
    EXPECT_EQ(update_endpoint(), c.base + "/downloads/");
  }
  ::unsetenv("ZELKON_UPDATE_ENDPOINT");
  EXPECT_EQ(platform_key(), "linux-x86_64");
}

// The limit of five seconds leaves a slow machine room beyond the 300 ms asked for, yet lies below
// the default of ten seconds, so a check that ignored its option would fail.
TEST(UpdateCheck, AHangingServiceEndsInANetworkErrorWithinTheTimeOut) {
  auto service = update_service::UpdateService::start();
  ASSERT_TRUE(service.has_value());
  (*service)->set_version_answer({.hang = true});
  ::setenv("ZELKON_UPDATE_ENDPOINT", (*service)->base_url().c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  const model::UpdateStatus status = check_for_update({.timeout = std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(status.error.has_value());
  // Only the start is compared, since the transport's own text follows it.
  EXPECT_TRUE(status.error->starts_with("network: error sending request for url (" +
                                        (*service)->base_url() +
                                        "/api/version?os=linux&arch=x86_64): "))
      << *status.error;
  // No answer head arrived, so this does not count as a completed check.
  EXPECT_FALSE(status.last_checked.has_value());
  EXPECT_FALSE(status.available);
  // Has to follow ZELKON_VERSION when the build's version changes.
  EXPECT_EQ(status.current_version, "0.1.0");
  ::unsetenv("ZELKON_UPDATE_ENDPOINT");
}

}  // namespace
}  // namespace zelkon::update
