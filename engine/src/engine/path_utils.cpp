// Path normalisation and key derivation of the file-system layer.
#include "engine/path_utils.h"

#include "engine/digest.h"

namespace zelkon::engine {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i`; returns its length, or 0 when the bytes there are not
// a well-formed sequence (such bytes are never white space).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    char32_t c = 0;
    std::size_t len = decode_at(s, 0, c);
    if (len == 0 || !is_white_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c = 0;
    std::size_t len = decode_at(s, start, c);
    if (len == 0 || start + len != s.size() || !is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

Result<Bytes> hash_parts(std::uint16_t algorithm, std::initializer_list<ByteSpan> parts) {
  if (algorithm != kBlake3Algorithm) return fail(EngineError::invalid_hash_algorithm(algorithm));
  Blake3Hasher h;
  for (ByteSpan p : parts) h.update(p);
  Digest d = h.finalize();
  return Bytes(d.begin(), d.end());
}

ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// True when `path` is already its own normal form, as nearly every path the store is given:
// "/" or "/" followed by components that are neither empty, "." nor "..", no U+0000, and at
// the end nothing that trimming white space would take (a last byte of 0x80 or more is left to
// the full normalisation, which decodes it). One search for U+0000 and one for each slash cost
// far less than taking the path apart and joining it again.
bool is_normal_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  const auto last = static_cast<unsigned char>(path.back());
  if (last == '/' || last == ' ' || (last >= 0x09 && last <= 0x0D) || last >= 0x80) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::size_t length = end - start;
    if (length == 0 ||
        (path[start] == '.' && (length == 1 || (length == 2 && path[start + 1] == '.'))))
      return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  if (is_normal_path(path)) return std::string(path);
  return detail::normalize_path_by_parts(path);
}

namespace detail {

std::string normalize_path_by_parts(std::string_view path) {
  std::string no_nul;
  no_nul.reserve(path.size());
  for (char c : path) {
    if (c != '\0') no_nul.push_back(c);
  }
  std::string_view text = trim_white_space(no_nul);
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view comp = text.substr(pos, slash - pos);
    if (comp == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!comp.empty() && comp != ".") {
      kept.push_back(comp);
    }
    pos = slash + 1;
  }
  if (kept.empty()) return "/";
  std::string out;
  for (auto comp : kept) {
    out.push_back('/');
    out.append(comp);
  }
  return out;
}

}  // namespace detail

namespace {

// `path` itself when already normal, else its normal form kept in `storage`: the callers only
// read it, and most paths need no copy.
std::string_view normal_view(std::string_view path, std::string& storage) {
  if (is_normal_path(path)) return path;
  storage = detail::normalize_path_by_parts(path);
  return storage;
}

}  // namespace

std::optional<std::string> parent_path(std::string_view path) {
  std::string normalized;
  const std::string_view p = normal_view(path, normalized);
  if (p == "/") return std::nullopt;
  std::size_t slash = p.rfind('/');
  if (slash == 0) return std::string("/");
  return std::string(p.substr(0, slash));
}

std::optional<std::string> split_parent_name(std::string_view path) {
  std::string_view s = trim_white_space(path);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::string(s);
  return std::string(s.substr(slash + 1));
}

bool is_system_path(std::string_view path) {
  std::string normalized;
  const std::string_view p = normal_view(path, normalized);
  for (std::string_view root : {"/.zelkon-system", "/.zelkon-config"}) {
    if (p == root) return true;
    if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') {
      return true;
    }
  }
  return false;
}

Result<Bytes> file_key(std::uint16_t algorithm, std::string_view path) {
  return hash_parts(algorithm, {as_bytes("file:"), as_bytes(path)});
}

Result<Bytes> dir_key(std::uint16_t algorithm, std::string_view path) {
  return hash_parts(algorithm, {as_bytes("dir:"), as_bytes(path)});
}

Result<Bytes> deletion_key(std::uint16_t algorithm, std::string_view path,
                           std::int64_t deleted_at) {
  std::string text = fmt::format("del:{}:{}", path, deleted_at);
  return hash_parts(algorithm, {as_bytes(text)});
}

Result<Bytes> chunk_hash(std::uint16_t algorithm, ByteSpan chunk) {
  return hash_parts(algorithm, {as_bytes("chunk:"), chunk});
}

Result<Bytes> file_content_hash(std::uint16_t algorithm, ByteSpan encoded_record) {
  return hash_parts(algorithm, {as_bytes("filec:"), encoded_record});
}

Result<Bytes> dir_content_hash(std::uint16_t algorithm, ByteSpan index_value) {
  return hash_parts(algorithm, {as_bytes("dirc:"), index_value});
}

Result<Bytes> file_identity_hash(std::uint16_t algorithm, std::string_view path,
                                 const std::optional<std::string>& content_type,
                                 std::span<const Bytes> chunk_hashes) {
  if (algorithm != kBlake3Algorithm) return fail(EngineError::invalid_hash_algorithm(algorithm));
  static constexpr std::uint8_t kZero = 0;
  Blake3Hasher h;
  h.update(std::string_view("fileid:"));
  h.update(path);
  h.update(ByteSpan(&kZero, 1));
  if (content_type) h.update(*content_type);
  h.update(ByteSpan(&kZero, 1));
  for (const auto& c : chunk_hashes) h.update(c);
  Digest d = h.finalize();
  return Bytes(d.begin(), d.end());
}

}  // namespace zelkon::engine
