// Route answers kept by key (a relationship id, or "" for a route with one answer) while the
// generation they were built under is current.
//
// Some answers cost several plain answers to build (GET /sync/{id}/activity reads and parses
// up to fifty records; GET /sync copies and serialises every relationship). Their sources
// raise a generation after each change has ended (the state store's activity generation, the
// configuration's), so an answer built after taking generation g reflects every change that
// ended before g was current.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/http/kept_body.h"

namespace zelkon::api {

class KeptAnswers {
 public:
  using Body = KeptBodyPtr;

  // At most this many answers are kept per generation; others are built anew.
  static constexpr std::size_t kMaxAnswers = 128;

  // The answer kept for `key` under `generation`, or null.
  Body find(std::string_view key, std::uint64_t generation) const {
    std::lock_guard guard(mutex_);
    if (generation != generation_) return nullptr;
    auto kept = answers_.find(key);
    return kept == answers_.end() ? nullptr : kept->second;
  }

  // Keeps an answer built from records read after `generation` was taken. One built under a
  // generation older than the newest seen is dropped: a change has ended since it was read.
  void keep(std::string_view key, std::uint64_t generation, Body body) {
    std::lock_guard guard(mutex_);
    if (generation < generation_) return;
    if (generation > generation_) {
      answers_.clear();
      generation_ = generation;
    }
    if (answers_.size() >= kMaxAnswers && !answers_.contains(key)) return;
    answers_.insert_or_assign(std::string(key), std::move(body));
  }

 private:
  mutable std::mutex mutex_;  // guards generation_ and answers_
  std::uint64_t generation_ = 0;
  std::map<std::string, Body, std::less<>> answers_;
};

}  // namespace zelkon::api
