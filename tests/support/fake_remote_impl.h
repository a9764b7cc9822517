// Inside of the stand-in server: its state, the scripting hooks and the route handlers.
// Private to tests/support; tests use fake_remote.h.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "fake_remote.h"
#include "fake_remote_events.h"
#include "fake_remote_keys.h"
#include "fake_remote_records.h"
#include "fake_remote_shares.h"
#include "fake_remote_tree.h"

namespace zelkon::fake_remote {

class FakeRemoteImpl {
 public:
  explicit FakeRemoteImpl(Options options);
  ~FakeRemoteImpl();

  std::expected<void, std::string> start();
  void stop();

  // Every request goes through here: record, scripts, authentication, then the routes.
  void handle(const httplib::Request& req, httplib::Response& res);

  Options options_;
  int port_ = 0;

  // Scripts, tokens and the request record.
  mutable std::mutex script_mu_;
  mutable std::condition_variable requests_cv_;
  struct Queued {
    RouteMatch route;
    int status;
    std::string body;
    std::string content_type;
  };
  std::deque<Queued> queued_;
  std::vector<std::pair<RouteMatch, std::chrono::milliseconds>> delays_;
  std::vector<std::pair<RouteMatch, int>> fixed_statuses_;
  std::deque<std::pair<RouteMatch, BodyScript>> body_scripts_;
  std::deque<std::pair<RouteMatch, std::function<void()>>> after_answers_;
  std::map<std::string, std::string> tokens_;  // token -> the key it was exchanged for, or ""
  std::size_t tokens_issued_ = 0;
  std::vector<RecordedRequest> requests_;

  // The tree and what lives beside it; one lock for all, held for a whole operation: shared by
  // the reads of a file or a listing page, which run side by side as a real server's do, and
  // exclusive for everything else. An upload's body reaches the disk before it takes the lock,
  // which it holds only to put the file in place.
  std::shared_mutex tree_mu_;
  RemoteTree tree_;
  RemoteHistory history_;
  ShareBook shares_;

  EventHub events_;
  KeyBook keys_;

  // The user a request speaks for: the owner of its key or token, the root user for the
  // server's own key and for any request when the server asks for no credentials.
  std::string caller(const httplib::Request& req);

  // Stop: wakes delayed handlers and stalled bodies.
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  // Waits up to `duration`; false when the server is stopping.
  bool pause(std::chrono::milliseconds duration);

 private:
  void route(const httplib::Request& req, httplib::Response& res);
  bool authorized(const httplib::Request& req);
  void apply_body_script(httplib::Response& res, BodyScript script);

  // Route handlers (fake_remote_routes.cpp, fake_remote_extra_routes.cpp).
  void token_exchange(const httplib::Request& req, httplib::Response& res);
  void sync_diff(const httplib::Request& req, httplib::Response& res);
  void get_file(const std::string& path, const httplib::Request& req, httplib::Response& res);
  // A large file sent from disk while it is read.
  void stream_file(const ResolvedPath& path, const EntryInfo& info, std::uintmax_t size,
                   httplib::Response& res);
  void put_file(const std::string& path, const httplib::Request& req, httplib::Response& res);
  void move_file(const std::string& path, const httplib::Request& req, httplib::Response& res);
  void delete_file(const std::string& path, httplib::Response& res);
  void event_stream(const httplib::Request& req, httplib::Response& res);
  void list_deleted(const httplib::Request& req, httplib::Response& res);
  void restore_file(const httplib::Request& req, httplib::Response& res);
  void copy_files(const httplib::Request& req, httplib::Response& res);
  void version_history(const std::string& path, httplib::Response& res);
  void create_snapshot(const httplib::Request& req, httplib::Response& res);
  void restore_snapshot(const std::string& id, const httplib::Request& req, httplib::Response& res);
  void share_route(const httplib::Request& req, httplib::Response& res);
  // The portal's pages and what they call (fake_remote_portal.cpp): true when it answered.
  bool portal_route(const httplib::Request& req, httplib::Response& res);
  void restore_version(const std::string& path, const httplib::Request& req,
                       httplib::Response& res);
  // GET /files/shared-with-me: a shared folder as its path, a shared file as its folder with
  // the file's name for pattern and its size, dates and type. The tree lock is held.
  nlohmann::json shared_with_me(const std::string& user);
  // What another user than root lists of a folder: nothing outside the paths shared with them,
  // and inside one the page with that share's permissions. Nullopt for the root user, whose
  // listings are the tree's. The tree lock is held.
  std::optional<std::optional<std::string>> listing_rights(const httplib::Request& req,
                                                           const std::string& folder);
  void stats(httplib::Response& res);
  // A folder's page as another user than root sees it (listing_rights); the tree lock is held.
  void list_shared(const ResolvedPath& folder, const std::optional<std::string>& rights,
                   std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset,
                   httplib::Response& res);

  // Writes a file through the tree and keeps its version; the tree lock is held.
  TreeResult<void> store_file(const ResolvedPath& path, const std::string& bytes,
                              std::optional<std::string> content_type);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
};

// Answers helpers shared by the route files.
void answer_json(httplib::Response& res, int status, const nlohmann::json& body);
void answer_error(httplib::Response& res, int status, const std::string& message);
void answer_tree_error(httplib::Response& res, const TreeError& error);
// The body as a JSON object, or none after answering 400.
std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res);
// A required string member of a JSON body, or none after answering 400.
std::optional<std::string> string_member(const nlohmann::json& body, const char* name,
                                         httplib::Response& res);
// POST /files/mkdir (fake_remote_folders.cpp).
void create_folder(FakeRemoteImpl& remote, const httplib::Request& req, httplib::Response& res);

}  // namespace zelkon::fake_remote
