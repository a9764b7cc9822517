// The stand-in server's side of the database portal: its pages served from directories, the
// API keys, the paths shared with the caller and what users other than root may list, a
// selection downloaded as a ZIP, and one file restored from a snapshot.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "fake_remote_impl.h"
#include "fake_remote_zip.h"

namespace zelkon::fake_remote {

namespace {

namespace fs = std::filesystem;

// Answers the requests the portal's pages make, and serves the pages themselves. portal_route
// picks the handler by path and method and returns false when none fits, leaving the request to
// its caller; true means an answer was written, which may be an error. Handlers that touch the
// tree, shares or history take tree_mu_ once, and shared_with_me, listing_rights and list_shared
// expect it held already. Key requests go to keys_, which has its own lock.
std::string static_type(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".mjs", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
  };
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// A file below one of the static roots; nothing outside them, "..", links included.
void serve_static(const fs::path& root, std::string_view rest, httplib::Response& res) {
  std::error_code ec;
  // Both paths are resolved, ".." and links included, before they are compared; a comparison of
  // the raw text would miss a link that leads elsewhere.
  const fs::path base = fs::weakly_canonical(root, ec);
  // relative_path drops leading slashes. Joining an absolute path would replace base instead of
  // extending it.
  const fs::path file = fs::weakly_canonical(base / fs::path(rest).relative_path(), ec);
  // The comparison goes by path component, so with base /srv/pages the file /srv/pages2/x differs
  // at the second name, though its text begins the same. The file is inside only if base is used
  // up.
  auto [end, _] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (ec || end != base.end() || !fs::is_regular_file(file, ec)) {
    return answer_error(res, 404, fmt::format("no page {}", rest));
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  res.status = 200;
  // Browsers must check back before they reuse a copy, so an edited page shows on the next load.
  res.set_header("Cache-Control", "no-cache");
  res.set_content(std::move(bytes), static_type(file));
}

// The name a file takes inside a download: a selected file by its name, a file inside a
// selected folder below that folder's name.
std::string archive_name(const std::string& selected, const std::string& file) {
  // For the selection "/docs/sub" the parent is "/docs/", so "/docs/sub/b.txt" becomes
  // "sub/b.txt". The file must lie at or below the selection, since its start is cut by length
  // alone.
  std::string parent = selected.substr(0, selected.rfind('/') + 1);
  return file.substr(parent.size());
}

// The key routes; false for a method they do not know.
bool keys_route(FakeRemoteImpl& remote, const httplib::Request& req, httplib::Response& res) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  constexpr std::string_view kAdminKey = "/auth/keys/admin/";
  if (p == "/auth/keys/users") {
    if (m != "GET") return false;
    nlohmann::json items = nlohmann::json::array();
    for (const auto& user : remote_users()) {
      items.push_back({{"user_id", user.id}, {"username", user.username}});
    }
    answer_json(res, 200, {{"items", std::move(items)}});
    return true;
  }
  if (p == "/auth/keys") {
    if (m == "GET") {
      answer_json(res, 200, remote.keys_.list(remote.caller(req)));
    } else if (m == "POST") {
      auto body = json_body(req, res);
      // json_body has already written the 400, so the request counts as handled.
      if (!body) return true;
      auto made = remote.keys_.create(remote.caller(req), *body);
      if (made)
        answer_json(res, 201, *made);
      else
        answer_error(res, 400, made.error());
    } else {
      return false;
    }
    return true;
  }
  // The prefix ends in a slash, which keeps a path such as /auth/keys/administer from passing as
  // an admin route.
  if (p != "/auth/keys/admin" && !p.starts_with(kAdminKey)) return false;
  // With and without the trailing slash the admin path gives an empty id, which stands for the
  // list of all keys.
  const std::string key_id = p.size() > kAdminKey.size() ? p.substr(kAdminKey.size()) : "";
  const bool known = key_id.empty() ? m == "GET" : (m == "PATCH" || m == "DELETE");
  if (!known) return false;
  // The caller is checked before the key is looked up, so other users get 403 whether or not the
  // id exists.
  if (remote.caller(req) != kRootUserId) {
    answer_error(res, 403, "only the root user manages the keys of all users");
  } else if (key_id.empty()) {
    answer_json(res, 200, remote.keys_.list(std::nullopt));
  } else if (m == "PATCH") {
    auto body = json_body(req, res);
    if (!body) return true;
    auto label = string_member(*body, "label", res);
    if (!label) return true;
    if (remote.keys_.set_label(key_id, *label)) {
      answer_json(res, 200, {{"key_id", key_id}, {"label", *label}});
    } else {
      answer_error(res, 404, fmt::format("no key {}", key_id));
    }
  } else if (remote.keys_.revoke(key_id)) {
    res.status = 204;
  } else {
    answer_error(res, 404, fmt::format("no key {}", key_id));
  }
  return true;
}

// Collects the selected files in memory and answers with one archive. The answer is set only after
// the loop, so a single bad or missing path fails the whole download and no partial archive goes
// out.
void download(FakeRemoteImpl& remote, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto paths = body->find("paths");
  if (paths == body->end() || !paths->is_array() || paths->empty()) {
    return answer_error(res, 400, "member 'paths' must be a non-empty array");
  }
  std::vector<std::pair<std::string, std::string>> files;
  // One lock spans the whole selection, so the archive shows the tree at a single moment.
  std::lock_guard lock(remote.tree_mu_);
  for (const auto& item : *paths) {
    if (!item.is_string()) return answer_error(res, 400, "member 'paths' must hold strings");
    auto resolved = remote.tree_.resolve(item.get<std::string>());
    if (!resolved) return answer_tree_error(res, resolved.error());
    if (remote.tree_.stat(*resolved).kind == EntryKind::kMissing) {
      return answer_error(res, 404, fmt::format("not found: {}", resolved->remote));
    }
    for (auto& [path, bytes] : remote.tree_.files_under(*resolved)) {
      files.emplace_back(archive_name(resolved->remote, path), std::move(bytes));
    }
  }
  res.status = 200;
  res.set_content(zip_stored(files), "application/zip");
}

}  // namespace

bool FakeRemoteImpl::portal_route(const httplib::Request& req, httplib::Response& res) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "GET") {
    // The first prefix that matches decides, and serve_static always answers, with a 404 if need
    // be. Other methods on these paths skip the loop and fall through.
    for (const auto& [prefix, root] : options_.static_roots) {
      if (!p.starts_with(prefix)) continue;
      serve_static(root, std::string_view(p).substr(prefix.size()), res);
      return true;
    }
  }
  if (p.starts_with("/auth/keys")) return keys_route(*this, req, res);
  if (p == "/files/shared-with-me" && m == "GET") {
    std::lock_guard lock(tree_mu_);
    answer_json(res, 200, {{"paths", shared_with_me(caller(req))}});
    return true;
  }
  if (p == "/files/download" && m == "POST") {
    download(*this, req, res);
    return true;
  }
  constexpr std::string_view kRestore = "/versions/restore";
  // At least one character must follow the slash after the prefix. The cut keeps that slash:
  // "/versions/restore/docs/a.txt" hands on "/docs/a.txt".
  if (p.starts_with(kRestore) && p.size() > kRestore.size() + 1 && m == "POST") {
    restore_version(p.substr(kRestore.size()), req, res);
    return true;
  }
  return false;
}

nlohmann::json FakeRemoteImpl::shared_with_me(const std::string& user) {
  nlohmann::json records = shares_.shared_with(user);
  for (auto& record : records) {
    // Folders keep this null, as do paths that no longer resolve or exist; only a file replaces it
    // below.
    record["path_pattern"] = nullptr;
    // A copy is needed because record["path"] is overwritten before the name is cut from it.
    const std::string shared = record["path"];
    auto resolved = tree_.resolve(shared);
    if (!resolved) continue;
    EntryInfo info = tree_.stat(*resolved);
    if (info.kind != EntryKind::kFile) continue;
    const auto slash = shared.rfind('/');
    // "/docs/sub/report.txt" has its last slash at 9 and splits into "/docs/sub" and "report.txt".
    // For "/a.txt" the slash is at 0, where substr would leave an empty folder, so "/" is put in.
    record["path"] = slash == 0 ? std::string("/") : shared.substr(0, slash);
    record["path_pattern"] = shared.substr(slash + 1);
    record["size"] = info.size;
    // The tree entry supplies just a modification time, which serves for both dates.
    record["created_at"] = info.modified_ms;
    record["updated_at"] = info.modified_ms;
    record["content_type"] = tree_.content_type_of(*resolved);
  }
  return records;
}

// The two levels of optional mean different things: an empty outer one says the listing is
// unrestricted, while an empty inner one makes list_shared answer with no entries.
std::optional<std::optional<std::string>> FakeRemoteImpl::listing_rights(
    const httplib::Request& req, const std::string& folder) {
  const std::string user = caller(req);
  if (user == kRootUserId) return std::nullopt;
  return shares_.folder_rights(user, folder);
}

void FakeRemoteImpl::list_shared(const ResolvedPath& folder,
                                 const std::optional<std::string>& rights,
                                 std::optional<std::uint64_t> limit,
                                 std::optional<std::uint64_t> offset, httplib::Response& res) {
  // This comes before the tree is asked, so a folder that is not shared and one that does not
  // exist give the same empty page.
  if (!rights) return answer_json(res, 200, {{"items", nlohmann::json::array()}, {"total", 0}});
  auto plan = tree_.plan_page(folder, limit, offset);
  if (!plan) return answer_tree_error(res, plan.error());
  auto page = tree_.write_page(*plan, true);
  if (!page) return answer_error(res, 404, fmt::format("not a directory: {}", folder.remote));
  auto body = nlohmann::json::parse(*page);
  // write_page gives text, so the page is parsed back to put the share's permissions on each
  // entry.
  for (auto& item : body["items"]) item["effective_permissions"] = *rights;
  answer_json(res, 200, body);
}

void FakeRemoteImpl::restore_version(const std::string& path, const httplib::Request& req,
                                     httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto id = string_member(*body, "id", res);
  if (!id) return;
  // files and file point into history_, so the lock must last until the bytes are stored.
  std::lock_guard lock(tree_mu_);
  auto target = tree_.resolve(path);
  if (!target) return answer_tree_error(res, target.error());
  const auto* files = history_.snapshot_files(*id);
  if (!files) return answer_error(res, 404, fmt::format("no snapshot {}", *id));
  // Snapshots are searched by the resolved path, not by the text of the request.
  auto file = files->find(target->remote);
  if (file == files->end()) {
    return answer_error(res, 404, fmt::format("{} is not in snapshot {}", target->remote, *id));
  }
  if (auto stored = store_file(*target, file->second, std::nullopt); !stored) {
    return answer_tree_error(res, stored.error());
  }
  // The event follows a successful store, so a listener that reads the file on hearing of it finds
  // the restored content.
  events_.publish("entries_created", {target->remote});
  answer_json(res, 200, {{"restored", target->remote}, {"snapshot_id", *id}});
}

}  // namespace zelkon::fake_remote
