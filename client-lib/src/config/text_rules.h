// Text rules shared by configuration, sync engine and local API: base URLs, remote paths.
//
// Also the Unicode white-space trimming that both rules and the name filter use.
#pragma once

#include <string>
#include <string_view>

#include "model/config.h"

namespace zelkon::config {

// Drops leading and trailing Unicode White_Space characters (tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view text);

// The one form in which a server base URL is used before a path is appended: trimmed, without
// trailing "/", and with "http://" in front when it names no scheme ("://" nowhere in it).
// Nothing else is checked or changed; an empty remainder stays empty.
std::string normalize_base_url(std::string_view url);

// normalize_base_url of the connection's url.
std::string base_url(const model::RemoteConnection& connection);

// A remote directory path that begins and ends with "/"; the empty text becomes "/". Nothing
// else is folded or resolved.
std::string normalize_remote_path(std::string_view path);

// `path` without its trailing "/" characters: "/docs/" gives "/docs", and "/" gives the empty
// text, which as a remote root holds every path.
std::string_view trim_trailing_slashes(std::string_view path);

// A local folder's path in the one form its entries are built from (root / name): "dir/" and
// "dir" name the same folder, so trailing "/" characters go, but "/" itself stays.
std::string local_folder_path(std::string_view path);

}  // namespace zelkon::config
