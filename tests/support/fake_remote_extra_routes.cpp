// The stand-in server's routes beside plain file transfer: deleted files, restore, copy,
// version history, snapshots, shares and share links.
#include <fmt/format.h>

#include "fake_remote_impl.h"

namespace zelkon::fake_remote {

// Answers the routes for deleted files, copies, version history, snapshots and shares by combining
// the file tree with the history and share records. Handlers that take a JSON body read it before
// locking, except share_route, and simply return when a helper given the response yields nothing.
// They then hold tree_mu_ across path resolution, the change and the answer, so handlers sharing
// that lock see no half-done step. Changes to files are announced through the event hub while the
// lock is still held.
void FakeRemoteImpl::list_deleted(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(tree_mu_);
  auto folder = tree_.resolve(req.get_param_value("path"));
  if (!folder) return answer_tree_error(res, folder.error());
  answer_json(res, 200, history_.deleted_json(folder->remote));
}

void FakeRemoteImpl::restore_file(const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto path = string_member(*body, "path", res);
  if (!path) return;
  std::lock_guard lock(tree_mu_);
  auto resolved = tree_.resolve(*path);
  if (!resolved) return answer_tree_error(res, resolved.error());
  auto bytes = history_.take_deleted(resolved->remote);
  if (!bytes) return answer_error(res, 404, fmt::format("not deleted: {}", resolved->remote));
  if (auto stored = store_file(*resolved, *bytes, std::nullopt); !stored) {
    // The bytes have already been taken out of the deleted records, so a failed store puts them
    // back; otherwise a later restore would not find them.
    history_.record_deleted(resolved->remote, std::move(*bytes));
    return answer_tree_error(res, stored.error());
  }
  events_.publish("entries_created", {resolved->remote});
  answer_json(res, 200, {{"restored", resolved->remote}});
}

// Works through the list one item at a time with no rollback. For paths ["/a.txt", 5], /a.txt is
// copied and announced first, then the number is answered with 400 and the "copied" list is not
// sent.
void FakeRemoteImpl::copy_files(const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto destination = string_member(*body, "destination", res);
  if (!destination) return;
  auto paths = body->find("paths");
  if (paths == body->end() || !paths->is_array()) {
    return answer_error(res, 400, "member 'paths' must be an array of strings");
  }
  std::lock_guard lock(tree_mu_);
  auto dest = tree_.resolve(*destination);
  if (!dest) return answer_tree_error(res, dest.error());
  nlohmann::json copied = nlohmann::json::array();
  for (const auto& item : *paths) {
    if (!item.is_string()) return answer_error(res, 400, "member 'paths' must hold strings");
    auto from = tree_.resolve(item.get<std::string>());
    if (!from) return answer_tree_error(res, from.error());
    // Only the last part of the source path is kept: a source named a.txt with destination /backup
    // goes to /backup/a.txt, whatever folder it came from.
    std::string name = from->local.filename().string();
    auto to = tree_.resolve(dest->remote + "/" + name);
    if (!to) return answer_tree_error(res, to.error());
    if (auto done = tree_.copy(*from, *to); !done) return answer_tree_error(res, done.error());
    events_.publish("entries_created", {to->remote});
    copied.push_back(to->remote);
  }
  answer_json(res, 200, {{"copied", std::move(copied)}});
}

void FakeRemoteImpl::version_history(const std::string& path, httplib::Response& res) {
  std::lock_guard lock(tree_mu_);
  auto resolved = tree_.resolve(path);
  if (!resolved) return answer_tree_error(res, resolved.error());
  nlohmann::json history = history_.history_json(resolved->remote);
  // An existing file without recorded versions is answered with 200 and an empty history. The 404
  // needs both an empty history and no file at the path, so a path that is no longer a file still
  // shows the versions it has.
  if (history["history"].empty() && tree_.stat(*resolved).kind != EntryKind::kFile) {
    return answer_error(res, 404, fmt::format("no history for {}", resolved->remote));
  }
  answer_json(res, 200, history);
}

void FakeRemoteImpl::create_snapshot(const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto name = string_member(*body, "name", res);
  if (!name) return;
  std::lock_guard lock(tree_mu_);
  auto root = tree_.resolve("/");
  // Listing the files and recording them happen under one hold of tree_mu_, so no handler that
  // takes this lock can change the tree between the two.
  answer_json(res, 201, history_.create_snapshot(*name, tree_.files_under(*root)));
}

// Writes the snapshot's files at or below the requested folder back to their own paths. It only
// stores, so files added since the snapshot are not removed by this loop. An unknown snapshot id
// is answered before the folder is looked at, and a folder with no matching files gives 200 with
// an empty "restored" list.
void FakeRemoteImpl::restore_snapshot(const std::string& id, const httplib::Request& req,
                                      httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto path = string_member(*body, "path", res);
  if (!path) return;
  std::lock_guard lock(tree_mu_);
  const auto* files = history_.snapshot_files(id);
  if (!files) return answer_error(res, 404, fmt::format("no snapshot {}", id));
  auto folder = tree_.resolve(*path);
  if (!folder) return answer_tree_error(res, folder.error());
  nlohmann::json restored = nlohmann::json::array();
  for (const auto& [remote, bytes] : *files) {
    if (!path_is_under(remote, folder->remote)) continue;
    auto target = tree_.resolve(remote);
    if (!target) return answer_tree_error(res, target.error());
    // A failure here ends the request with the error, while files stored earlier in the loop stay
    // restored and announced.
    if (auto stored = store_file(*target, bytes, std::nullopt); !stored) {
      return answer_tree_error(res, stored.error());
    }
    events_.publish("entries_created", {remote});
    restored.push_back(remote);
  }
  answer_json(res, 200, {{"snapshot_id", id}, {"restored", std::move(restored)}});
}

// Tells the share routes apart by method and path. Those that need no body come first, because the
// JSON parse below would answer an empty body with 400.
void FakeRemoteImpl::share_route(const httplib::Request& req, httplib::Response& res) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  std::lock_guard lock(tree_mu_);
  if (m == "GET" && p == "/files/shares") {
    return answer_json(res, 200, shares_.shares_for(req.get_param_value("path")));
  }
  if (m == "GET" && p == "/files/share-links") {
    return answer_json(res, 200, shares_.links_for(req.get_param_value("path")));
  }
  if (m == "DELETE" && p.starts_with("/files/share-links/")) {
    // The rest of the path is the key: /files/share-links/abc gives "abc".
    std::string key = p.substr(std::string_view("/files/share-links/").size());
    if (!shares_.remove_link(key)) return answer_error(res, 404, fmt::format("no link {}", key));
    res.status = 204;
    return;
  }
  // With exceptions off, bad JSON yields a discarded value to test for. This runs before the
  // remaining routes are compared, so an unknown route with a malformed body gets 400, and 404
  // only with valid JSON.
  auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return answer_error(res, 400, "request body is not JSON");
  if (m == "POST" && p == "/files/share") {
    auto added = shares_.add_share(body);
    if (!added) return answer_error(res, 400, added.error());
    return answer_json(res, 200, *added);
  }
  if (m == "POST" && p == "/files/share-link") return answer_json(res, 201, shares_.add_link(body));
  if (m == "DELETE" && p == "/files/shares") {
    // The result is compared with zero so that a request matching no share is told apart from a
    // removal, which answers 204 without a body.
    if (shares_.remove_shares(body) == 0) return answer_error(res, 404, "no such share");
    res.status = 204;
    return;
  }
  answer_error(res, 404, fmt::format("no route for {} {}", m, p));
}

}  // namespace zelkon::fake_remote
