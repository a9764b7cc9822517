// Documents kept in memory until a later write takes them along.
#include "state/held_documents.h"

namespace zelkon::state {

std::size_t HeldDocuments::hold(std::string path, std::string bytes) {
  std::lock_guard lock(mutex_);
  documents_.insert_or_assign(std::move(path), std::move(bytes));
  return documents_.size();
}

std::vector<HeldDocuments::Held> HeldDocuments::in_directory(std::string_view directory) const {
  std::vector<Held> found;
  std::lock_guard lock(mutex_);
  // Paths sort by their directory first: those of one directory are one run from its name on.
  for (auto it = documents_.lower_bound(directory);
       it != documents_.end() && it->first.starts_with(directory); ++it) {
    const std::string_view name = std::string_view(it->first).substr(directory.size());
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    found.push_back(Held{it->first, it->second});
  }
  return found;
}

std::vector<HeldDocuments::Held> HeldDocuments::all() const {
  std::vector<Held> out;
  std::lock_guard lock(mutex_);
  out.reserve(documents_.size());
  for (const auto& [path, bytes] : documents_) out.push_back(Held{path, bytes});
  return out;
}

void HeldDocuments::forget(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const auto& path : paths) documents_.erase(path);
}

}  // namespace zelkon::state
