// The file-name filter of a sync relationship: comma-separated glob patterns, "!" excludes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelkon::config {

// True when the name passes the filter. An absent or empty filter passes every name. The
// filter is cut at every "," (braces included), each piece trimmed of Unicode white space and
// empty pieces dropped; a piece starting with "!" excludes names matching the rest (trimmed
// again), any other piece includes names matching it. Exclusions win; with no inclusion every
// name that is not excluded passes.
bool path_matches_filter(std::string_view name, const std::optional<std::string>& filter);

// Whole-text glob match on bytes, case-sensitive: "?" one byte other than "/", "*" any run of
// bytes, "[a-z]" / "[!a-z]" / "[^a-z]" one byte of a class, "{a,b}" alternatives, "\" takes the
// next character literally ("\n", "\r", "\t", "\b" are control characters). Each leading "!"
// of the pattern negates the result once more.
bool glob_matches(std::string_view pattern, std::string_view name);

}  // namespace zelkon::config
