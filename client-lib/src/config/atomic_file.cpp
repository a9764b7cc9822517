// Whole-file replacement through a synced temporary file and a rename; whole-file reads.
#include "config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zelkon::config {
namespace {

// Replaces and reads files through raw POSIX descriptors, and checks text for UTF-8 by decoding
// it. The writer finishes and closes a temporary file beside the target before the rename, so up
// to that point a failure only has to unlink the temporary. Operating system errors become text at
// the point of failure, while errno still belongs to the failed call.
std::string os_error_text(int error) { return std::system_category().message(error); }

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (delayed write error) is seen.
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when the close failed: the destructor must not close this number again, as
    // another thread may have been given it meanwhile.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            std::string_view content,
                                                            ModeFailure on_mode_failure) {
  using Step = AtomicWriteError::Step;
  // A rename would replace a symbolic link itself (a config.yaml kept in a dotfiles folder and
  // linked into place); write beside the file it points to instead.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    if (auto resolved = std::filesystem::canonical(path, ec); !ec) target = resolved;
  }
  // A bare "config.yaml" has an empty parent path; "." stands in so that the directory can be
  // opened below. The temporary shares the target's directory because a rename cannot cross file
  // systems.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600, never an existing file
  if (fd < 0) return std::unexpected(AtomicWriteError{Step::kWrite, os_error_text(errno)});
  Descriptor file(fd);
  // The error number arrives by value, so the unlink cannot overwrite the errno being reported.
  auto fail = [&](Step step, int error) {
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{step, os_error_text(error)});
  };
  // mkostemp already gives 0600, but say it explicitly: the file may hold API keys.
  if (::fchmod(file.get(), 0600) != 0 && on_mode_failure == ModeFailure::kFail) {
    return fail(Step::kPermissions, errno);
  }
  // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // remaining 6 from offset 4. An interrupted call is retried.
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Step::kWrite, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename; otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (::fsync(file.get()) != 0) return fail(Step::kWrite, errno);
  if (file.close() != 0) return fail(Step::kWrite, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Step::kWrite, errno);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  Descriptor file(fd);
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      c = b0 & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      c = (c << 6) | (b & 0x3F);
    }
    // Indexed by sequence length, the smallest code point that needs it. C0 AF decodes to 0x2F,
    // below 0x80, and is refused as overlong.
    constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace zelkon::config
