// Documents kept in memory until a later write takes them along.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelkon::state {

// A document that is not worth a commit of its own: the record of a pass that changed nothing
// (see sync/activity.h). A crash loses it, which costs nothing; until then readers that ask
// for it see it as if stored. Safe for concurrent use.
class HeldDocuments {
 public:
  struct Held {
    std::string path;
    std::string bytes;
  };

  // Holds the document (replacing one held at the same path); how many are held now.
  std::size_t hold(std::string path, std::string bytes);
  // The documents held directly in `directory` (which ends with "/"), in path order.
  std::vector<Held> in_directory(std::string_view directory) const;
  // Every document held, in path order.
  std::vector<Held> all() const;
  // Lets go of the documents at these paths once they are written: a reader that asked for
  // them before sees them here, one after sees them stored.
  void forget(const std::vector<std::string>& paths);

 private:
  mutable std::mutex mutex_;  // guards documents_
  std::map<std::string, std::string, std::less<>> documents_;
};

}  // namespace zelkon::state
