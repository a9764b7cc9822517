// The last GET /sync/{id}/activity answers, one per relationship, kept while the state store's
// activity generation they were built under is current.
//
// Listing reads and parses up to fifty records from the database, several times the cost of a
// plain answer. Every store or delete of an activity record goes through the state store,
// which raises the generation after it has ended, so an answer built after taking generation
// g reflects every change that ended before g was current.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zelkon::api {

class ActivityAnswerCache {
 public:
  using Body = std::shared_ptr<const std::string>;

  // At most this many relationships' answers are kept per generation; others are built anew.
  static constexpr std::size_t kMaxAnswers = 128;

  // The answer kept for the relationship under `generation`, or null.
  Body find(std::string_view relationship_id, std::uint64_t generation) const {
    std::lock_guard guard(mutex_);
    if (generation != generation_) return nullptr;
    auto kept = answers_.find(relationship_id);
    return kept == answers_.end() ? nullptr : kept->second;
  }

  // Keeps an answer built from records read after `generation` was taken. One built under a
  // generation older than the newest seen is dropped: a change has ended since it was read.
  void keep(std::string_view relationship_id, std::uint64_t generation, Body body) {
    std::lock_guard guard(mutex_);
    if (generation < generation_) return;
    if (generation > generation_) {
      answers_.clear();
      generation_ = generation;
    }
    if (answers_.size() >= kMaxAnswers && !answers_.contains(relationship_id)) return;
    answers_.insert_or_assign(std::string(relationship_id), std::move(body));
  }

 private:
  mutable std::mutex mutex_;  // guards generation_ and answers_
  std::uint64_t generation_ = 0;
  std::map<std::string, Body, std::less<>> answers_;
};

}  // namespace zelkon::api
