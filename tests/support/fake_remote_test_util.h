// What the stand-in's own tests share: a scratch folder and a client that signs its requests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <httplib.h>

namespace zelkon::fake_remote::test_util {

inline std::filesystem::path make_temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "fake-remote-test-XXXXXX").string();
  return std::filesystem::path(::mkdtemp(pattern.data()));
}

// A client of the stand-in on `port` that sends `bearer` (a key or a token), if any.
inline httplib::Client bearer_client(int port, const std::optional<std::string>& bearer) {
  httplib::Client cli("127.0.0.1", port);
  if (bearer) cli.set_default_headers({{"Authorization", "Bearer " + *bearer}});
  cli.set_read_timeout(5, 0);
  return cli;
}

}  // namespace zelkon::fake_remote::test_util
