// Streaming SHA-256 of an open file.
#include "model/file_sha256.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace zelkon::model {

std::expected<std::uint64_t, std::error_code> sha256_of_file(int fd, EVP_MD_CTX* state) {
  std::array<unsigned char, 8192> buffer;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return total;
    if (EVP_DigestUpdate(state, buffer.data(), static_cast<std::size_t>(n)) != 1) {
      // Only a context that was never set up for a digest fails here.
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace zelkon::model
