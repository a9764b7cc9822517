// The stand-in server's route table and its file, sync diff and event stream routes.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "fake_remote_impl.h"

namespace zelkon::fake_remote {

namespace {

// The rest of `path` after `prefix` when it names the prefix itself or a path below it
// ("/files" and "/files/a" under "/files", not "/filesx").
std::optional<std::string> under(const std::string& path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string rest = path.substr(prefix.size());
  // "/files" leaves an empty rest and "/files/a" leaves "/a", but "/filesx" leaves "x" and is
  // refused.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

std::optional<std::uint64_t> uint_param(const httplib::Request& req, const char* name, bool& bad) {
  // An absent parameter is no error: the result is empty and `bad` stays as it was. The flag is
  // never cleared here, so one flag can collect the outcome of several calls.
  if (!req.has_param(name)) return std::nullopt;
  std::string text = req.get_param_value(name);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: "10x" parses as 10 but stops before the end, while empty text, "-1"
  // and a number too large for 64 bits set `ec`. The value returned along with `bad` must not be
  // used.
  if (ec != std::errc{} || end != text.data() + text.size()) bad = true;
  return value;
}

// Files larger than this are sent from disk as they are read, so that a benchmark's large file
// never sits in memory; smaller ones are read whole (and can be broken or stalled by scripts).
constexpr std::uintmax_t kStreamFromDiskAbove = 16 << 20;

// Event streams check for a closed client or a stop this often.
constexpr std::chrono::milliseconds kStreamPoll{100};

}  // namespace

void FakeRemoteImpl::route(const httplib::Request& req, httplib::Response& res) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  // Gets the first look at every request; when it returns true, none of the routes below are
  // tried.
  if (portal_route(req, res)) return;
  if (m == "GET") {
    if (p == "/system/health") return answer_json(res, 200, {{"status", "ok"}});
    if (p == "/system/events") return event_stream(req, res);
    if (p == "/system/groups") return answer_json(res, 200, ShareBook::groups());
    if (p == "/system/stats") return stats(res);
    if (p == "/versions/snapshots") {
      // The history has no lock of its own, so the tree's mutex guards it too.
      std::lock_guard lock(tree_mu_);
      return answer_json(res, 200, history_.snapshots_json());
    }
    if (p.starts_with("/versions/history/")) {
      // The prefix is cut without its last slash, so "/versions/history/a/b" passes on "/a/b", a
      // path with its leading slash.
      return version_history(p.substr(std::string_view("/versions/history").size()), res);
    }
    // Fixed listings share their prefix with file paths; the query tells them apart.
    if ((p == "/files/shares" || p == "/files/share-links") && req.has_param("path")) {
      return share_route(req, res);
    }
    if (p == "/files/deleted" && req.has_param("path")) return list_deleted(req, res);
    // Must stay after the fixed "/files/..." routes, since it matches those paths as well and
    // would treat them as files.
    if (auto rest = under(p, "/files")) return get_file(*rest, req, res);
  } else if (m == "POST") {
    if (p == "/auth/token") return token_exchange(req, res);
    if (p == "/sync/diff") return sync_diff(req, res);
    if (p == "/files/share" || p == "/files/share-link") return share_route(req, res);
    if (p == "/files/restore") return restore_file(req, res);
    if (p == "/files/copy") return copy_files(req, res);
    if (p == "/files/mkdir") return create_folder(*this, req, res);
    if (p == "/versions/snapshots") return create_snapshot(req, res);
    constexpr std::string_view kSnapshots = "/versions/snapshots/";
    constexpr std::string_view kRestore = "/restore";
    // The size check demands a non-empty id. "/versions/snapshots/restore" meets both other tests
    // because they share a slash, but its 27 characters are fewer than 20 + 8, and the subtraction
    // below would wrap. With "snap-1" the path has 34 characters, which leaves 6 for the id.
    if (p.starts_with(kSnapshots) && p.ends_with(kRestore) &&
        p.size() > kSnapshots.size() + kRestore.size()) {
      return restore_snapshot(
          p.substr(kSnapshots.size(), p.size() - kSnapshots.size() - kRestore.size()), req, res);
    }
  } else if (m == "PUT") {
    if (auto rest = under(p, "/files")) return put_file(*rest, req, res);
  } else if (m == "PATCH") {
    if (auto rest = under(p, "/files")) return move_file(*rest, req, res);
  } else if (m == "DELETE") {
    // Withdrawing a share carries a body; deleting a file named "shares" does not.
    if (p == "/files/shares" && !req.body.empty()) return share_route(req, res);
    if (p.starts_with("/files/share-links/")) return share_route(req, res);
    if (auto rest = under(p, "/files")) return delete_file(*rest, res);
  }
  // Reached by a method without a branch as well as by a path that its method's branch does not
  // match.
  answer_error(res, 404, fmt::format("no route for {} {}", m, p));
}

void FakeRemoteImpl::sync_diff(const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto since = body->find("since_root_hash");
  // The key must be present: an explicit null is accepted and becomes an empty `since_hash`, while
  // a body without the key is refused.
  if (since == body->end() || !(since->is_null() || since->is_string())) {
    return answer_error(res, 400, "since_root_hash must be a string or null");
  }
  std::optional<std::string> since_hash;
  if (since->is_string()) since_hash = since->get<std::string>();
  std::lock_guard lock(tree_mu_);
  answer_json(res, 200, tree_.diff(since_hash));
}

void FakeRemoteImpl::get_file(const std::string& path, const httplib::Request& req,
                              httplib::Response& res) {
  // A shared lock lets reads run side by side while uploads, moves and deletions, which take the
  // mutex exclusively, wait.
  std::shared_lock lock(tree_mu_);
  auto resolved = tree_.resolve(path);
  if (!resolved) return answer_tree_error(res, resolved.error());
  if (req.has_param("version")) {
    // A file as a snapshot holds it, by the snapshot's id, whatever the tree holds now.
    const std::string id = req.get_param_value("version");
    // Looked up before the tree is asked what the path is now, so a file deleted since the
    // snapshot can still be read.
    auto bytes = history_.version_bytes(resolved->remote, id);
    if (!bytes)
      return answer_error(res, 404, fmt::format("{} not in snapshot {}", resolved->remote, id));
    res.status = 200;
    res.set_content(std::move(*bytes), content_type_for_name(resolved->local.filename().string()));
    return;
  }
  EntryInfo info = tree_.stat(*resolved);
  switch (info.kind) {
    case EntryKind::kMissing:
      return answer_error(res, 404, fmt::format("not found: {}", resolved->remote));
    case EntryKind::kDirectory: {
      bool bad = false;
      auto limit = uint_param(req, "limit", bad);
      auto offset = uint_param(req, "offset", bad);
      if (bad) return answer_error(res, 400, "limit and offset must be unsigned integers");
      // When this yields rights, the shared listing replaces the plain one, with the same limit
      // and offset.
      if (auto rights = listing_rights(req, resolved->remote)) {
        return list_shared(*resolved, *rights, limit, offset, res);
      }
      // The page is planned under the lock but written after its release, so that reading the
      // entries does not hold up writers. The price is that the folder may change in between,
      // which the retry below handles.
      auto plan = tree_.plan_page(*resolved, limit, offset);
      if (!plan) return answer_tree_error(res, plan.error());
      lock.unlock();
      auto page = tree_.write_page(*plan, false);
      if (!page) {
        // An entry or the folder went while the page was read: read it again as the tree stands.
        lock.lock();
        // The old plan may name entries that are gone, so a new one is made. This time the lock is
        // kept until the page is written, so no deletion through these routes can come between the
        // two steps.
        plan = tree_.plan_page(*resolved, limit, offset);
        if (!plan) return answer_tree_error(res, plan.error());
        page = tree_.write_page(*plan, true);
        if (!page)
          return answer_error(res, 404, fmt::format("not a directory: {}", resolved->remote));
      }
      res.status = 200;
      res.set_content(std::move(*page), "application/json");
      return;
    }
    // The only kind that leaves the switch; the others have returned by now.
    case EntryKind::kFile:
      break;
    default:
      // Links are never followed: their target may lie outside the tree.
      return answer_error(res, 409, fmt::format("not a regular file: {}", resolved->remote));
  }
  std::error_code size_error;
  // The error_code overload does not throw if the file has just gone. On an error the code falls
  // through to read_file, whose own error is then answered.
  const auto size = std::filesystem::file_size(resolved->local, size_error);
  // The limit is 16 << 20 = 16777216 bytes, and a file of exactly that size is still read whole.
  if (!size_error && size > kStreamFromDiskAbove) return stream_file(*resolved, info, size, res);
  auto bytes = tree_.read_file(*resolved);
  if (!bytes) return answer_tree_error(res, bytes.error());
  res.status = 200;
  res.set_header("x-zelkon-path", resolved->remote);
  res.set_header("x-zelkon-size", std::to_string(bytes->size()));
  res.set_header("x-zelkon-created-at", std::to_string(info.modified_ms));
  res.set_header("x-zelkon-updated-at", std::to_string(info.modified_ms));
  res.set_content(std::move(*bytes), tree_.content_type_of(*resolved));
}

void FakeRemoteImpl::stream_file(const ResolvedPath& path, const EntryInfo& info,
                                 std::uintmax_t size, httplib::Response& res) {
  // Opened while get_file still holds its lock, but read after the handler has returned and the
  // lock is gone. The open descriptor keeps the content readable even if the path is unlinked or
  // replaced meanwhile.
  const int fd = ::open(path.local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return answer_error(res, 500, fmt::format("cannot open {}", path.remote));
  res.status = 200;
  res.set_header("x-zelkon-path", path.remote);
  res.set_header("x-zelkon-size", std::to_string(size));
  res.set_header("x-zelkon-created-at", std::to_string(info.modified_ms));
  res.set_header("x-zelkon-updated-at", std::to_string(info.modified_ms));
  // Shared because the provider is stored as a copyable function; its calls reuse this one
  // allocation.
  auto buffer = std::make_shared<std::string>(256 * 1024, '\0');
  // The last callback closes the descriptor once the transfer ends, whether it succeeded or not.
  // An early return added between the open and this call would leak it.
  res.set_content_provider(
      static_cast<std::size_t>(size), tree_.content_type_of(path),
      [fd, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // pread takes its position from `offset`, so the calls depend on no file position. Each
        // sends at most 256 KiB and the library asks again from where it got to: a 20 MiB file
        // takes at least 80 calls.
        const auto got = ::pread(fd, buffer->data(), std::min(length, buffer->size()),
                                 static_cast<off_t>(offset));
        // A read error or an early end of file returns false, which aborts the transfer, since the
        // promised length can no longer be met.
        return got > 0 && sink.write(buffer->data(), static_cast<std::size_t>(got));
      },
      [fd](bool) { ::close(fd); });
}

TreeResult<void> FakeRemoteImpl::store_file(const ResolvedPath& path, const std::string& bytes,
                                            std::optional<std::string> content_type) {
  return tree_.write_file(path, bytes, std::move(content_type));
}

void FakeRemoteImpl::put_file(const std::string& path, const httplib::Request& req,
                              httplib::Response& res) {
  // Stays empty for a symlink request, and the second half of the method tells the two kinds of
  // upload apart by that.
  std::optional<RemoteTree::StagedFile> staged;
  if (!req.has_header("X-Zelk-Symlink")) {
    std::shared_lock lock(tree_mu_);
    auto resolved = tree_.resolve(path);
    if (!resolved) return answer_tree_error(res, resolved.error());
    lock.unlock();
    // The body is written to a staged file with no lock held, so a large upload does not block
    // other requests; only putting it in place needs the exclusive lock.
    auto written = tree_.stage_file(*resolved, req.body);
    if (!written) return answer_tree_error(res, written.error());
    staged.emplace(std::move(*written));
  }
  std::lock_guard lock(tree_mu_);
  // Resolved afresh, because the tree may have changed while the lock was released for staging.
  auto resolved = tree_.resolve(path);
  if (!resolved) return answer_tree_error(res, resolved.error());
  if (!staged) {
    std::string target = req.get_header_value("X-Zelk-Symlink");
    if (auto made = tree_.make_symlink(*resolved, target); !made) {
      return answer_tree_error(res, made.error());
    }
    events_.publish("entries_created", {resolved->remote});
    return answer_json(res, 201, {{"path", resolved->remote}, {"target", target}});
  }
  // Must be read before the file is placed; afterwards the path exists in any case and 201 would
  // never be answered.
  bool existed = tree_.stat(*resolved).kind != EntryKind::kMissing;
  // Left empty without the header, so that place_file can tell "no type given" from a given one.
  std::optional<std::string> type;
  if (req.has_header("Content-Type")) type = req.get_header_value("Content-Type");
  if (auto stored = tree_.place_file(*resolved, std::move(*staged), type); !stored) {
    return answer_tree_error(res, stored.error());
  }
  // Published with the lock still held, so events from these routes go out in the order in which
  // the tree changed.
  events_.publish("entries_created", {resolved->remote});
  answer_json(
      res, existed ? 200 : 201,
      {{"path", resolved->remote}, {"size", req.body.size()}, {"hash", tree_.hash_of(*resolved)}});
}

void FakeRemoteImpl::move_file(const std::string& path, const httplib::Request& req,
                               httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto to = string_member(*body, "to", res);
  if (!to) return;
  std::lock_guard lock(tree_mu_);
  // Both ends are resolved under the same lock as the move, so no other request can change the
  // tree between the checks and the move.
  auto from_path = tree_.resolve(path);
  if (!from_path) return answer_tree_error(res, from_path.error());
  auto to_path = tree_.resolve(*to);
  if (!to_path) return answer_tree_error(res, to_path.error());
  if (auto moved = tree_.move(*from_path, *to_path); !moved) {
    return answer_tree_error(res, moved.error());
  }
  // A move is announced as a deletion and then a creation, and only once it has succeeded. Unlike
  // delete_file, this method puts nothing into the history's deleted files.
  events_.publish("entries_deleted", {from_path->remote});
  events_.publish("entries_created", {to_path->remote});
  answer_json(res, 200, {{"from", from_path->remote}, {"to", to_path->remote}});
}

void FakeRemoteImpl::delete_file(const std::string& path, httplib::Response& res) {
  std::lock_guard lock(tree_mu_);
  auto resolved = tree_.resolve(path);
  if (!resolved) return answer_tree_error(res, resolved.error());
  // The contents must be collected before the removal, which leaves nothing to read.
  auto removed_files = tree_.files_under(*resolved);
  if (auto removed = tree_.remove(*resolved); !removed) {
    return answer_tree_error(res, removed.error());
  }
  // Recorded only after the removal succeeded, or a file still in the tree would be listed as
  // deleted. Each collected file gets its own record, while subscribers get a single event for the
  // path that was asked for.
  for (auto& [remote, bytes] : removed_files) history_.record_deleted(remote, std::move(bytes));
  events_.publish("entries_deleted", {resolved->remote});
  answer_json(res, 200, {{"deleted", resolved->remote}});
}

void FakeRemoteImpl::event_stream(const httplib::Request& req, httplib::Response& res) {
  std::set<std::string> types;
  if (req.has_param("events")) {
    std::string list = req.get_param_value("events");
    std::size_t start = 0;
    // Splits at commas and skips empty names: "a,,b" yields "a" and "b". The last name has no
    // comma, so the end of the list stands in for one, and `start` then moves past the size and
    // ends the loop.
    while (start <= list.size()) {
      auto comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      if (comma > start) types.insert(list.substr(start, comma - start));
      start = comma + 1;
    }
  }
  std::optional<std::string> prefix;
  if (req.has_param("path_prefix")) prefix = req.get_param_value("path_prefix");
  auto subscriber = events_.subscribe(std::move(types), std::move(prefix));
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // Both callbacks hold the subscriber and `this`, so this object must outlive its open streams.
  // The second callback unsubscribes however the stream ended.
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, subscriber](std::size_t, httplib::DataSink& sink) {
        std::string bytes;
        switch (events_.next(*subscriber, bytes, kStreamPoll)) {
          case EventHub::Next::kData:
            return sink.write(bytes.data(), bytes.size());
          case EventHub::Next::kIdle:
            // Nothing to send yet: true makes the library call again, while a client that has gone
            // makes this false and ends the stream.
            return sink.is_writable();
          case EventHub::Next::kClose:
            // Ends the chunked body properly, so the client sees a complete response.
            sink.done();
            return true;
          case EventHub::Next::kBreak:
            // Returning false without done() cuts the stream off with no final chunk, which the
            // client can tell from a regular close.
            return false;
        }
        return false;
      },
      [this, subscriber](bool) { events_.unsubscribe(subscriber); });
}

}  // namespace zelkon::fake_remote
