// BLAKE3 digests of files, read as a stream so that memory stays flat for any file size.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "remote/http_client.h"

namespace zelkon::sync {

struct FileDigest {
  std::string blake3_hex;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;  // bytes read
};

// Reads the file from its start to its end in 256 KiB blocks. The error is the operating
// system's (opening or reading); a set `cancel` ends the read with operation_canceled.
std::expected<FileDigest, std::error_code> blake3_of_file(
    const std::filesystem::path& path, const remote::CancelToken* cancel = nullptr);

// The same for an open file, read from its start whatever the descriptor's position (which is
// left as it was).
std::expected<FileDigest, std::error_code> blake3_of_fd(
    int fd, const remote::CancelToken* cancel = nullptr);

// The same for bytes in memory (for small bodies and tests).
std::string blake3_hex(std::string_view bytes);

// What the record of a link this client sent holds as its digest (the server's digest of a
// link is its own affair): a digest of the target, apart from any file's digest.
std::string symlink_record_digest(std::string_view target);

}  // namespace zelkon::sync
