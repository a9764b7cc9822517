// Extension-to-content-type table for uploads.
#include "sync/content_types.h"

#include <string_view>
#include <utility>

#include "state/state_store.h"

namespace zelkon::sync {
namespace {

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"txt", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"rs", "text/x-rust"},
    {"py", "text/x-python"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"toml", "application/toml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
};

// Unicode lower case as far as the table can tell: every table key is ASCII, and the only
// non-ASCII character whose lower case is ASCII is the Kelvin sign (U+212A -> "k"). Any other
// non-ASCII character cannot lower-case into a key, so it is kept as it is.
std::string lower_for_lookup(std::string_view text) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(kKelvin)) {
      out.push_back('k');
      i += kKelvin.size();
      continue;
    }
    const char c = text[i++];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

std::optional<std::string> content_type_for_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string_view name = native;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (state::replace_invalid_utf8(extension) != extension) return std::nullopt;
  const std::string key = lower_for_lookup(extension);
  for (const auto& [ext, type] : kTypes) {
    if (ext == key) return std::string(type);
  }
  return std::string("application/octet-stream");
}

}  // namespace zelkon::sync
