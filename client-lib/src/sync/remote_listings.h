// The remote folders' listings that a push checks its uploads against, read in the background.
//
// A listing of a big folder takes many requests; the push asks for it as soon as the walk
// finds a changed file there and goes on walking and hashing while the pages arrive, several
// at a time. That an entry is absent is known only once the whole listing has arrived: pages
// asked for by offset agree with each other only while the folder's names do not change, so
// the push adds or removes nothing in a folder while its pages are read (a file it removed
// there meanwhile would shift an entry of a later page onto an earlier one, and that entry
// would read as absent). A folder of several pages is read again until two readings agree
// before its listing is complete: a rename on the server between two pages keeps the count,
// and the renamed entry would be in no page. An entry an arrived page names is known at once (see
// named()): a file replaced in place changes no name, so the pages still on their way keep their
// offsets, and the push's own replacements (see sending()) do not count against two readings.
// A folder is read once per pass, and read again only when the server announced a change of the
// path asked about since the listing was asked for: a remote edit made after it would otherwise
// be overwritten by an upload that trusts it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "error/api_error.h"
#include "remote/http_client.h"
#include "remote/remote_client.h"
#include "sync/remote_change_log.h"

namespace zelkon::sync {

// What the check before an upload reads of a remote entry.
struct RemoteState {
  std::uint8_t entry_type = 0;
  std::optional<std::string> hash;
};

class RemoteListings {
 public:
  // `on_news` runs (on the reading thread, with no lock held) after a page arrived and after a
  // listing ended, so that a caller waiting for several answers at once can look again.
  RemoteListings(const remote::RemoteClient& client, const remote::CancelToken& cancel,
                 const RemoteChangeLog* changes, std::function<void()> on_news);
  // Waits for the pages being read, then stops the reading thread.
  ~RemoteListings();
  RemoteListings(const RemoteListings&) = delete;
  RemoteListings& operator=(const RemoteListings&) = delete;

  // Starts reading the listing of the folder of `remote` (a path), unless it is read, on its
  // way, or waiting to be read.
  void prefetch(const std::string& remote);
  // Whether the listing that answers for `remote` has been read whole (or failed), so that
  // entry() answers at once.
  bool listed(const std::string& remote);
  // Drops what was read (or is being read) of the folder at `remote` and of those below it:
  // the caller replaced it since, so the next question reads it again.
  void forget(const std::string& remote);
  // The entry at `remote` (none when nothing is there), waiting for its listing as needed; the
  // error of a failed listing, which is then read again for the next question.
  std::expected<std::optional<RemoteState>, ApiError> entry(const std::string& remote);
  // The entry at `remote` as an arrived page of its folder's listing names it, without waiting
  // for the rest; none while no arrived page names it (which says nothing of whether it is
  // there) and once the listing failed. Asks for the listing as entry() does. What it answers
  // is what entry() answers once the listing has ended: of a name given twice, both keep the
  // first that arrived.
  std::optional<RemoteState> named(const std::string& remote);
  // The caller is about to upload content of `digest` to `remote`, for the rest of the pass:
  // a later reading that shows that digest there, where an earlier one showed another, agrees
  // with it still. Without this, a push editing many files of a big folder changed digests
  // under every reading, and its listing failed with all the uploads waiting for it.
  void sending(const std::string& remote, const std::string& digest);

 private:
  struct Listing {
    // Grows by whole pages as they arrive.
    std::unordered_map<std::string, RemoteState> by_name;
    std::uint64_t changes = 0;  // the change log's mark when the listing was asked for
    bool complete = false;
    std::optional<ApiError> error;  // set once with complete: the listing failed
  };
  // The listing of `folder`, asked for when absent or announced changed at `remote` since it
  // was; mu_ is held.
  std::shared_ptr<Listing> listing_for(const std::string& folder, const std::string& remote);
  void read_listings(const std::stop_token& stop);
  // A rename between two pages keeps the count and puts the renamed entry in no page, and the
  // push would take its name for free: a listing of several pages is read again until two
  // readings in a row agree (names, kinds and digests; a digest the later one shows where the
  // caller was sending it counts as agreeing), the later one replacing what the pages gave. The
  // error when three do not, or a reading fails.
  std::optional<ApiError> read_until_agreed(const std::stop_token& stop, const std::string& folder,
                                            Listing& listing);
  // What the pages of `listing` that arrived say of `name`; mu_ is held.
  static std::optional<RemoteState> named_in(const Listing& listing, const std::string& name);

  const remote::RemoteClient& client_;
  const remote::CancelToken& cancel_;
  const RemoteChangeLog* const changes_;
  const std::function<void()> on_news_;

  // Guards everything below; never held across a request.
  std::mutex mu_;
  std::condition_variable_any changed_;  // a listing ended or was asked for, or a page arrived
  // By folder path, for this pass only. A listing read again replaces the one before; one
  // that failed is dropped once its waiters have seen the error.
  std::unordered_map<std::string, std::shared_ptr<Listing>> folders_;
  std::deque<std::pair<std::string, std::shared_ptr<Listing>>> to_read_;
  // Remote path -> digests the caller sent there this pass (see sending()).
  std::unordered_multimap<std::string, std::string> sent_;
  // Started with the first listing asked for; declared last, so that it stops first.
  std::jthread reader_;
};

}  // namespace zelkon::sync
