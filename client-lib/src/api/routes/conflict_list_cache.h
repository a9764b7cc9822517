// The last answer of GET /conflicts, kept until a conflict record changes.
//
// Listing reads and parses every record file of the conflicts folder, which costs hundreds of
// times a plain answer once there are many. The database belongs to this process alone (the
// instance lock) and the conflict routes are the only code that changes the records, so each
// change there calls `changed` after it and the next listing reads the folder afresh.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/http/kept_body.h"

namespace zelkon::api {

class ConflictListCache {
 public:
  using Body = KeptBodyPtr;

  // The kept answer, or the one `make` builds now (kept when it succeeds). A `make` that
  // overlaps a change may have read the folder before it: its answer is given but not kept.
  // `make` gives std::expected<std::string, E>; the answer is shared, so that a long list is
  // neither copied out of the cache nor into the response.
  // While one request reads the folder, the requests that arrive meanwhile (under the same
  // generation) wait for its answer rather than each reading the folder again: after a change
  // a burst of requests costs one read, not one per worker.
  template <typename Make>
  auto body(Make&& make) -> std::expected<Body, typename decltype(make())::error_type> {
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(mutex_);
      generation = generation_;
      // A read under this generation answers this request too; after a change, or a read that
      // failed, this request reads for itself.
      read_done_.wait(lock, [&] {
        return body_ != nullptr || reading_ != generation || generation_ != generation;
      });
      if (body_) return body_;
      reading_ = generation;
    }
    // However the read ends (an answer, a failure, or a throw), the requests waiting for it
    // are released: a read that threw must not leave them waiting for ever.
    ReadEnd end{*this, generation};
    auto made = make();
    std::lock_guard guard(mutex_);
    end.release();
    if (!made) return std::unexpected(std::move(made.error()));
    auto shared = make_kept_body(std::move(*made));
    if (generation == generation_) body_ = shared;
    return shared;
  }

  // A record was added, changed or removed (or may have been): the kept answer is dropped.
  void changed() {
    std::lock_guard guard(mutex_);
    ++generation_;
    body_.reset();
    read_done_.notify_all();
  }

 private:
  // Ends the read of `generation`; released under the lock, or else (after a throw) on the
  // way out.
  struct ReadEnd {
    ConflictListCache& cache;
    std::uint64_t generation;
    bool released = false;
    // Called with the lock held.
    void release() {
      if (cache.reading_ == generation) cache.reading_.reset();
      cache.read_done_.notify_all();
      released = true;
    }
    ~ReadEnd() {
      if (released) return;
      std::lock_guard guard(cache.mutex_);
      release();
    }
  };

  std::mutex mutex_;  // guards everything below
  std::condition_variable read_done_;
  Body body_;  // null when none is kept
  std::uint64_t generation_ = 0;
  std::optional<std::uint64_t> reading_;  // the generation a read in progress was started under
};

}  // namespace zelkon::api
