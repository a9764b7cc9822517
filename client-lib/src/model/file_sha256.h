// Streams an open file through a SHA-256 state, for checking downloaded updates.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <system_error>

namespace zelkon::model {

// Reads `fd` from its current offset to the end in 8 KiB chunks and feeds every byte into
// `state` (an EVP_MD_CTX already initialised for SHA-256); interrupted reads are repeated.
// Returns the number of bytes read. On a read failure the state holds an incomplete digest.
std::expected<std::uint64_t, std::error_code> sha256_of_file(int fd, EVP_MD_CTX* state);

}  // namespace zelkon::model
