// Shares and share links of the stand-in server.
#include "fake_remote_shares.h"

#include <algorithm>

#include <fmt/format.h>

#include "fake_remote_keys.h"
#include "fake_remote_records.h"

namespace zelkon::fake_remote {

namespace {

// Keeps shares and share links in memory as JSON rows and answers queries by scanning them in the
// order they were added. Sharing writes one row per path and recipient, and every recipient is
// stored as a group: a user becomes "user:{id}", so a single membership test decides whom a row
// reaches. Share paths are stored without a final slash, and lookups strip theirs before
// comparing. Share ids and link keys draw their numbers from the same counter.
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// The groups and their members; every user also has a group of their own, "user:{id}".
const std::vector<std::pair<std::string, std::vector<std::string>>>& named_groups() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"staff", {"user-1", "user-2"}},
      {"ops", {"user-2"}},
  };
  return groups;
}

// A group that is neither the user's own nor in the table has no members, so a share with an
// unknown group is stored but reaches nobody.
bool in_group(const std::string& user_id, const std::string& group) {
  if (group == "user:" + user_id) return true;
  for (const auto& [name, members] : named_groups()) {
    if (name == group) return std::ranges::find(members, user_id) != members.end();
  }
  return false;
}

// A folder is named with or without its final "/"; both name the same shares.
std::string plain_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The size check in the loop spares the root: "/docs//" becomes "/docs", but "/" stays "/".
  return path;
}

// The strings of an array member (or of a single string member `single`).
std::expected<std::vector<std::string>, std::string> strings_of(const nlohmann::json& body,
                                                                const char* name,
                                                                const char* single = nullptr) {
  std::vector<std::string> out;
  // A string under `single` wins and the array is not looked at; a `single` of another type is
  // passed over in favour of the array.
  if (single && body.contains(single) && body[single].is_string()) {
    out.push_back(body[single]);
    return out;
  }
  auto it = body.find(name);
  // Missing and null both mean an empty list; the caller decides whether that is an error.
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(fmt::format("member '{}' must be an array", name));
  for (const auto& item : *it) {
    if (!item.is_string())
      return std::unexpected(fmt::format("member '{}' must hold strings", name));
    out.push_back(item);
  }
  return out;
}

bool link_names(const nlohmann::json& link, const std::string& path) {
  if (!link.contains("paths") || !link["paths"].is_array()) return false;
  const auto& paths = link["paths"];
  return std::any_of(paths.begin(), paths.end(), [&](const nlohmann::json& p) {
    // A link keeps its paths as they were sent, so both sides are stripped here.
    return p.is_string() && plain_path(p) == plain_path(path);
  });
}

}  // namespace

std::expected<nlohmann::json, std::string> ShareBook::add_share(const nlohmann::json& body) {
  // All checks come before the first row is added, so a refused request leaves the shares and the
  // numbering as they were.
  if (!body.is_object()) return std::unexpected("request body is not a JSON object");
  auto paths = strings_of(body, "paths", "path");
  auto users = strings_of(body, "users");
  auto groups = strings_of(body, "groups");
  if (!paths) return std::unexpected(paths.error());
  if (!users) return std::unexpected(users.error());
  if (!groups) return std::unexpected(groups.error());
  if (paths->empty()) return std::unexpected("no paths to share");
  if (users->empty() && groups->empty()) return std::unexpected("no users or groups to share with");
  auto permissions = body.find("permissions");
  if (permissions == body.end() || !permissions->is_string() ||
      permissions->get<std::string>().size() != 8) {
    return std::unexpected("member 'permissions' must be eight flags");
  }
  for (const auto& user : *users) {
    if (!username_of(user)) return std::unexpected(fmt::format("no user {}", user));
  }
  nlohmann::json ids = nlohmann::json::array();
  // Each row gets its id, path, path_pattern and allow here and its group from the calls below.
  // The other methods index these members without checking that they exist.
  auto add = [&](const std::string& path, nlohmann::json row) {
    row["id"] = fmt::format("share-{}", next_id_++);
    row["path"] = plain_path(path);
    row["path_pattern"] = plain_path(path);
    row["allow"] = *permissions;
    ids.push_back(row["id"]);
    shares_.push_back(std::move(row));
  };
  // On a fresh book, two paths shared with one user and one group give share-1 to share-4: the
  // first path to the user, then to the group, then the second path likewise.
  for (const auto& path : *paths) {
    for (const auto& user : *users) {
      add(path, {{"user_id", user}, {"username", *username_of(user)}, {"group", "user:" + user}});
    }
    for (const auto& group : *groups) add(path, {{"group", group}});
  }
  return nlohmann::json{{"ids", std::move(ids)}};
}

std::size_t ShareBook::remove_shares(const nlohmann::json& body) {
  if (!body.is_object()) return 0;
  auto matches = [&](const nlohmann::json& row) {
    // These are compared exactly as sent, while `path` below is stripped of its final slash first.
    for (const char* member : {"id", "group", "path_pattern"}) {
      if (body.contains(member) && body[member] != row[member]) return false;
    }
    if (body.contains("path") && body["path"].is_string() &&
        plain_path(body["path"]) != row["path"]) {
      return false;
    }
    return true;
  };
  return std::erase_if(shares_, matches);
}

nlohmann::json ShareBook::shares_for(const std::string& path) const {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : shares_) {
    if (row["path"] == plain_path(path)) rows.push_back(row);
  }
  return {{"shares", std::move(rows)}};
}

nlohmann::json ShareBook::shared_with(const std::string& user_id) const {
  nlohmann::json records = nlohmann::json::array();
  for (const auto& row : shares_) {
    if (!in_group(user_id, row["group"])) continue;
    auto seen = std::find_if(records.begin(), records.end(),
                             [&](const nlohmann::json& r) { return r["path"] == row["path"]; });
    // Rows are scanned oldest first, so a path reached both directly and through a group keeps the
    // permissions of the earlier share.
    if (seen == records.end())
      records.push_back({{"path", row["path"]}, {"permissions", row["allow"]}});
  }
  return records;
}

std::optional<std::string> ShareBook::folder_rights(const std::string& user_id,
                                                    const std::string& folder) const {
  const std::string plain = plain_path(folder);
  // The first covering row decides, even when a later one names a closer folder.
  for (const auto& row : shares_) {
    if (!in_group(user_id, row["group"])) continue;
    const std::string shared = row["path"];
    // The added slash makes "/docs" cover "/docs/a" but not "/docs2". The root already ends in
    // one; "//" would match nothing below it.
    if (plain == shared || plain.starts_with(shared == "/" ? shared : shared + "/")) {
      return row["allow"].get<std::string>();
    }
  }
  return std::nullopt;
}

nlohmann::json ShareBook::add_link(nlohmann::json body) {
  if (!body.is_object()) body = nlohmann::json::object();
  std::string key = fmt::format("lk{:06}", next_id_++);
  std::string base = body.value("base_url", std::string{});
  while (!base.empty() && base.back() == '/') base.pop_back();
  body["key_id"] = key;
  body["url"] = base + "/s/" + key;
  body["created_at"] = now_ms();
  auto days = body.find("expires_in_days");
  // Seven days add 7 * 86,400,000 = 604,800,000 ms to the present time. A missing, null or
  // fractional value leaves the link without an expiry.
  body["expires_at"] = days != body.end() && days->is_number_integer()
                           ? nlohmann::json(now_ms() + days->get<std::int64_t>() * kDayMs)
                           : nlohmann::json(nullptr);
  if (!body.contains("label")) body["label"] = nullptr;
  links_.push_back(body);
  return body;
}

nlohmann::json ShareBook::links_for(const std::string& path) const {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& link : links_) {
    if (link_names(link, path)) items.push_back(link);
  }
  return {{"links", std::move(items)}};
}

bool ShareBook::remove_link(const std::string& key_id) {
  return std::erase_if(links_, [&](const nlohmann::json& l) { return l["key_id"] == key_id; }) > 0;
}

nlohmann::json ShareBook::groups() {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [name, members] : named_groups()) items.push_back({{"name", name}});
  // The same "user:{id}" form that add_share writes and in_group tests; the three have to agree.
  for (const auto& user : remote_users()) items.push_back({{"name", "user:" + user.id}});
  return {{"items", std::move(items)}};
}

}  // namespace zelkon::fake_remote
