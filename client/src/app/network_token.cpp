// The token asked of callers from other machines.
#include "app/network_token.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "config/atomic_file.h"

namespace zelkon::app {

std::string make_network_token() {
  std::array<unsigned char, 32> bytes{};
  // A failure of the generator is not something to serve around: without a secret, no
  // caller from another machine could ever be told apart from an attacker.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

std::filesystem::path network_token_path(const std::filesystem::path& db_file) {
  std::filesystem::path path = db_file;
  path += ".api-token";
  return path;
}

std::expected<void, std::string> keep_network_token(const std::filesystem::path& path,
                                                    std::string_view token) {
  auto written = config::write_file_atomically(path, std::string(token) + "\n");
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::string address_with_token(std::string_view bound_address, std::string_view token) {
  return fmt::format("http://{}/?token={}", bound_address, token);
}

}  // namespace zelkon::app
