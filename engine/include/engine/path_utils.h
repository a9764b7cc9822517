// Normalised paths, the reserved system paths and the key hashes of the file-system layer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"
#include "engine/file_header.h"  // now_millis

namespace zelkon::engine {

// The one hash algorithm the file-system layer computes keys with (BLAKE3, 32-byte digests).
inline constexpr std::uint16_t kBlake3Algorithm = 1;

// The normal form under which everything is stored and looked up: "/" or "/a/b" with no empty,
// "." or ".." component and no U+0000. Never fails: any text normalises to some path.
std::string normalize_path(std::string_view path);
// The normalised parent; none for the root.
std::optional<std::string> parent_path(std::string_view path);
// The last component after trimming white space and trailing slashes; none when nothing is left.
std::optional<std::string> split_parent_name(std::string_view path);
// True for "/.zelkon-system", "/.zelkon-config" and everything below them.
bool is_system_path(std::string_view path);

namespace detail {
// normalize_path() taken the long way, component by component, for every path; normalize_path()
// takes it only for paths not already normal. Tests compare the two.
std::string normalize_path_by_parts(std::string_view path);
}  // namespace detail

// Key hashes. Each fails with InvalidHashAlgorithm for any algorithm other than BLAKE3.
Result<Bytes> file_key(std::uint16_t algorithm, std::string_view path);
Result<Bytes> dir_key(std::uint16_t algorithm, std::string_view path);
Result<Bytes> deletion_key(std::uint16_t algorithm, std::string_view path, std::int64_t deleted_at);
Result<Bytes> chunk_hash(std::uint16_t algorithm, ByteSpan chunk);
Result<Bytes> file_content_hash(std::uint16_t algorithm, ByteSpan encoded_record);
Result<Bytes> dir_content_hash(std::uint16_t algorithm, ByteSpan index_value);
Result<Bytes> file_identity_hash(std::uint16_t algorithm, std::string_view path,
                                 const std::optional<std::string>& content_type,
                                 std::span<const Bytes> chunk_hashes);

}  // namespace zelkon::engine
