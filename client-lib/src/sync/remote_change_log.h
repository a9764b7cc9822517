// The paths the server announced as changed (its event stream), kept for a pass to ask about.
//
// The push reads a remote folder's listing once and checks many uploads against it; a change
// the server announces afterwards for one of those paths (or a folder above it) means the
// listing no longer shows what the upload would replace, and the folder is listed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelkon::sync {

class RemoteChangeLog {
 public:
  // Paths remembered at most; beyond, the older ones are forgotten and every question about
  // a time before that is answered "changed".
  static constexpr std::size_t kRemembered = 8192;

  // Notes a change announced at `path` (a file or a folder).
  void note(std::string_view path);
  // Marks the present, for a later changed_since.
  std::uint64_t mark() const;
  // Whether a change at `path`, or at a folder above it, was announced after `mark`.
  bool changed_since(std::string_view path, std::uint64_t mark) const;

 private:
  mutable std::mutex mu_;  // guards what follows; held only for a look-up or an insert
  std::uint64_t count_ = 0;
  std::uint64_t forgotten_up_to_ = 0;  // changes up to this count are no longer known apart
  std::unordered_map<std::string, std::uint64_t> last_change_;  // path: its latest count
};

}  // namespace zelkon::sync
