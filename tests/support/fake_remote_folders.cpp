// The stand-in server's folder creation: POST /files/mkdir {"path"} makes an empty folder and
// the missing folders above it.
#include <system_error>

#include <fmt/format.h>

#include "fake_remote_impl.h"

namespace zelkon::fake_remote {

// Creates one folder for a request whose body is checked before the tree lock is taken. The lock
// is then held from the existence check through the event, so no other holder of it can take the
// path in between.
void create_folder(FakeRemoteImpl& remote, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto path = string_member(*body, "path", res);
  if (!path) return;
  std::lock_guard lock(remote.tree_mu_);
  auto resolved = remote.tree_.resolve(*path);
  if (!resolved) return answer_tree_error(res, resolved.error());
  if (remote.tree_.stat(*resolved).kind != EntryKind::kMissing) {
    return answer_error(res, 409, fmt::format("already exists: {}", resolved->remote));
  }
  std::error_code ec;
  // A failure, such as a plain file standing where a parent folder is needed, comes back in ec and
  // becomes a 409 instead of an exception.
  std::filesystem::create_directories(resolved->local, ec);
  if (ec) {
    return answer_error(res, 409,
                        fmt::format("cannot create {}: {}", resolved->remote, ec.message()));
  }
  remote.tree_.mark_changed();
  remote.events_.publish("entries_created", {resolved->remote}, "directory");
  answer_json(res, 201, {{"created", resolved->remote}});
}

}  // namespace zelkon::fake_remote
