// RemoteListings: folders read on a thread of their own, several pages at once, answered by page
// for what the pages name and whole for what they do not.
#include "sync/remote_listings.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "remote/remote_lookup.h"

namespace zelkon::sync {
namespace {

// Pages of one big folder asked for at once: a folder of ten thousand entries is read in about
// three round trips instead of ten.
constexpr std::size_t kPagesInFlight = 4;
// Readings of a folder of several pages until two in a row agree (see read_until_agreed).
constexpr int kListingReadings = 3;

std::pair<std::string, std::string> folder_and_name(const std::string& remote) {
  const auto slash = remote.rfind('/');
  if (slash == std::string::npos) return {std::string(), remote};
  return {remote.substr(0, slash), remote.substr(slash + 1)};
}

}  // namespace

RemoteListings::RemoteListings(const remote::RemoteClient& client,
                               const remote::CancelToken& cancel, const RemoteChangeLog* changes,
                               std::function<void()> on_news)
    : client_(client), cancel_(cancel), changes_(changes), on_news_(std::move(on_news)) {}

RemoteListings::~RemoteListings() {
  if (!reader_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    reader_.request_stop();
  }
  changed_.notify_all();
  reader_.join();
}

std::shared_ptr<RemoteListings::Listing> RemoteListings::listing_for(const std::string& folder,
                                                                     const std::string& remote) {
  auto found = folders_.find(folder);
  if (found != folders_.end() && changes_ != nullptr &&
      changes_->changed_since(remote, found->second->changes)) {
    found = folders_.end();
  }
  if (found == folders_.end()) {
    auto listing = std::make_shared<Listing>();
    // Marked before the request, so that a change announced while the listing is on its way
    // makes the next question read it again.
    listing->changes = changes_ != nullptr ? changes_->mark() : 0;
    folders_.insert_or_assign(folder, listing);
    to_read_.emplace_back(folder, listing);
    if (!reader_.joinable()) {
      reader_ = std::jthread([this](const std::stop_token& stop) { read_listings(stop); });
    }
    changed_.notify_all();
    return listing;
  }
  return found->second;
}

void RemoteListings::prefetch(const std::string& remote) {
  std::lock_guard lock(mu_);
  (void)listing_for(folder_and_name(remote).first, remote);
}

bool RemoteListings::listed(const std::string& remote) {
  const std::string folder = folder_and_name(remote).first;
  std::lock_guard lock(mu_);
  return listing_for(folder, remote)->complete;
}

void RemoteListings::forget(const std::string& remote) {
  const std::string below = remote + "/";
  std::lock_guard lock(mu_);
  std::erase_if(folders_, [&](const auto& kept) {
    return kept.first == remote || kept.first.starts_with(below);
  });
}

std::expected<std::optional<RemoteState>, ApiError> RemoteListings::entry(
    const std::string& remote) {
  const auto [folder, name] = folder_and_name(remote);
  std::unique_lock lock(mu_);
  // Held, so that a listing read again meanwhile does not take this one away from the wait.
  const auto listing = listing_for(folder, remote);
  changed_.wait(lock, [&] { return listing->complete; });
  if (listing->error) {
    ApiError error = *listing->error;
    if (auto at = folders_.find(folder); at != folders_.end() && at->second == listing) {
      folders_.erase(at);
    }
    return std::unexpected(std::move(error));
  }
  return named_in(*listing, name);
}

std::optional<RemoteState> RemoteListings::named(const std::string& remote) {
  const auto [folder, name] = folder_and_name(remote);
  std::lock_guard lock(mu_);
  const auto listing = listing_for(folder, remote);
  if (listing->error) return std::nullopt;
  return named_in(*listing, name);
}

void RemoteListings::sending(const std::string& remote, const std::string& digest) {
  std::lock_guard lock(mu_);
  sent_.emplace(remote, digest);
}

std::optional<ApiError> RemoteListings::read_until_agreed(const std::stop_token& stop,
                                                          const std::string& folder,
                                                          Listing& listing) {
  // A digest that changed to one the caller sent there is its own upload replacing the file in
  // place, which moves no entry between pages. What it sent is looked at once the later reading
  // has ended, so that every upload that reading can show was noted before.
  const auto same = [&](const auto& a, const auto& b) {
    if (a.size() != b.size()) return false;
    std::lock_guard lock(mu_);
    return std::equal(a.begin(), a.end(), b.begin(), [&](auto& x, auto& y) {
      if (x.first != y.first || x.second.entry_type != y.second.entry_type) return false;
      if (x.second.hash == y.second.hash) return true;
      if (!y.second.hash) return false;
      auto [from, to] = sent_.equal_range(folder + "/" + y.first);
      return std::any_of(from, to, [&](const auto& sent) { return sent.second == *y.second.hash; });
    });
  };
  std::map<std::string, RemoteState> before;
  {
    std::lock_guard lock(mu_);
    before.insert(listing.by_name.begin(), listing.by_name.end());
  }
  for (int reading = 2; reading <= kListingReadings; ++reading) {
    std::map<std::string, RemoteState> again;
    auto listed = remote::visit_remote_folder_until(
        client_, folder, &cancel_,
        [&](model::RemoteEntry&& entry) {
          again.try_emplace(std::move(entry.name),
                            RemoteState{entry.entry_type, std::move(entry.hash)});
          return stop.stop_requested() || cancel_.cancelled();
        },
        kPagesInFlight);
    if (!listed) return listed.error();
    if (*listed) return ApiError::server(fmt::format("the listing of {} was cut short", folder));
    const bool agreed = same(before, again);
    {
      std::lock_guard lock(mu_);
      listing.by_name.clear();
      listing.by_name.insert(again.begin(), again.end());
    }
    if (agreed) return std::nullopt;
    before = std::move(again);
  }
  return ApiError::server(
      fmt::format("the listing of {} changed while it was read; it is read again later", folder));
}

std::optional<RemoteState> RemoteListings::named_in(const Listing& listing,
                                                    const std::string& name) {
  auto found = listing.by_name.find(name);
  if (found == listing.by_name.end()) return std::nullopt;
  return found->second;
}

void RemoteListings::read_listings(const std::stop_token& stop) {
  while (true) {
    std::string folder;
    std::shared_ptr<Listing> listing;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, stop, [&] { return !to_read_.empty(); });
      if (stop.stop_requested()) return;
      std::tie(folder, listing) = std::move(to_read_.front());
      to_read_.pop_front();
    }
    // One page at a time (see visit_remote_folder_until), handed over once it is whole, so that
    // a question is answered by whole pages only.
    std::vector<std::pair<std::string, RemoteState>> page;
    std::size_t pages = 0;
    const auto hand_over = [&] {
      pages += 1;
      {
        std::lock_guard lock(mu_);
        // A listing names each entry once; of a name given twice the first is kept.
        for (auto& [name, state] : page)
          listing->by_name.try_emplace(std::move(name), std::move(state));
      }
      page.clear();
      changed_.notify_all();
      if (on_news_) on_news_();
    };
    // A pass that ends early (cancelled, or failed) asks for no page more.
    const auto collect = [&](model::RemoteEntry&& entry) {
      page.emplace_back(std::move(entry.name),
                        RemoteState{entry.entry_type, std::move(entry.hash)});
      return stop.stop_requested() || cancel_.cancelled();
    };
    auto listed = remote::visit_remote_folder_until(client_, folder, &cancel_, collect,
                                                    kPagesInFlight, hand_over);
    std::optional<ApiError> error;
    if (!listed) {
      error = listed.error();
    } else if (*listed) {
      error = ApiError::server(fmt::format("the listing of {} was cut short", folder));
    } else if (pages > 1) {
      error = read_until_agreed(stop, folder, *listing);
    }
    {
      std::lock_guard lock(mu_);
      listing->error = std::move(error);
      listing->complete = true;
    }
    changed_.notify_all();
    if (on_news_) on_news_();
  }
}

}  // namespace zelkon::sync
