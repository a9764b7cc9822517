// Manual sync passes: trigger and force-resync.
#include "api/routes/manual_sync_routes.h"

#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/routes/detached_tasks.h"
#include "api/routes/sync_routes.h"
#include "config/lookups.h"
#include "logging/log.h"
#include "state/sync_records.h"
#include "sync/activity.h"
#include "sync/sync_runner.h"

namespace zelkon::api {
namespace {

model::JsonValue errors_array(const std::vector<std::string>& errors) {
  model::JsonValue out = model::JsonValue::array();
  for (const auto& e : errors) out.push_back(e);
  return out;
}

// What a pass needs once the look-ups have succeeded.
struct PassJob {
  std::shared_ptr<ClientState> state;
  model::SyncRelationship relationship;
  model::RemoteConnection connection;
  bool force = false;
};

// Steps after the look-ups: wait for the pass lock, clear (force), run, record, publish.
Response run_locked_pass(const PassJob& job, std::stop_token stop,
                         const remote::CancelToken& cancel) {
  ClientState& state = *job.state;
  const model::SyncRelationship& relationship = job.relationship;
  auto guard = state.sync_runner->pass_locks()->acquire(relationship.id, stop);
  if (!guard) return Response::from_error(ApiError::server("the client is shutting down"));
  if (job.force) {
    // Under the pass lock: a loop's pass must not write records while they are cleared.
    if (auto cleared = state::clear_sync_state(state.state_store, relationship.id); !cleared) {
      return Response::from_error(
          ApiError::server(fmt::format("failed to clear sync state: {}", cleared.error().text())));
    }
    logging::info(kSyncRoutesLogTarget, "force-resync: cleared sync state for '{}'",
                  relationship.name);
  }
  const sync::PassContext context{state.state_store, job.connection,  relationship,
                                  state.http_client, state.jwt_cache, cancel};
  std::expected<sync::SyncOutcome, ApiError> outcome = [&] {
    try {
      return sync::run_replication(context);
    } catch (const std::exception& e) {
      return std::expected<sync::SyncOutcome, ApiError>(
          std::unexpected(ApiError::server(fmt::format("sync pass failed: {}", e.what()))));
    }
  }();
  if (!outcome) {
    // A pass refused before it changed anything (a guard, a relationship that does not fit the
    // folders it names) answers as what it is, so that the caller knows that retrying alone
    // will not help. Any other failure is a server error whose text carries one prefix, not
    // "server error: server error: ...".
    const ApiError& error = outcome.error();
    switch (error.kind()) {
      case ApiError::Kind::kServer:
      case ApiError::Kind::kConfiguration:
      case ApiError::Kind::kBadRequest:
      case ApiError::Kind::kNotFound:
        return Response::from_error(error);
      default:
        return Response::from_error(ApiError::server(error.text()));
    }
  }
  if (auto stored =
          sync::log_full_sync(state.state_store, relationship.id, relationship.name, *outcome);
      !stored) {
    logging::warn(kSyncRoutesLogTarget, "failed to log trigger activity: {}",
                  stored.error().text());
  }
  sync::sync_activity_event(state.event_tx, relationship.id, relationship.name, *outcome);
  return Response::json(200, manual_sync_answer(*outcome).dump());
}

// Manual passes run on threads of their own; a shutdown request cancels those in flight.
class ManualPasses {
 public:
  explicit ManualPasses(const std::shared_ptr<ClientState>& state) {
    if (state->shutdown_notify) {
      state->shutdown_notify->on_notify([stop = stop_, cancel = cancel_]() mutable {
        stop.request_stop();
        cancel.cancel();
      });
    }
  }
  ~ManualPasses() {
    stop_.request_stop();
    cancel_.cancel();
  }
  ManualPasses(const ManualPasses&) = delete;
  ManualPasses& operator=(const ManualPasses&) = delete;

  Response start(PassJob job) {
    return tasks_.run([job = std::move(job), stop = stop_.get_token(), cancel = cancel_] {
      return run_locked_pass(job, stop, cancel);
    });
  }

 private:
  std::stop_source stop_;
  remote::CancelToken cancel_;
  DetachedTasks tasks_;  // last: its threads are joined after the stop was requested
};

Handler manual_sync(std::shared_ptr<ClientState> state, std::shared_ptr<ManualPasses> passes,
                    bool force) {
  return [state = std::move(state), passes = std::move(passes), force](const Request& request) {
    const std::string_view id = request.param("id");
    auto relationship = config::find_relationship(*state->config, id);
    if (!relationship) {
      return Response::from_error(
          ApiError::not_found(fmt::format("sync relationship not found: {}", id)));
    }
    auto connection = config::find_connection(*state->config, relationship->remote_connection_id);
    if (!connection) return Response::from_error(ApiError::not_found("connection not found"));
    // The id is a key of the state store: one that could reach another relationship's
    // documents is refused before anything is cleared.
    if (force) {
      if (auto valid = zelkon::state::check_relationship_id(id); !valid)
        return Response::from_error(valid.error());
    }
    return passes->start(PassJob{state, std::move(*relationship), std::move(*connection), force});
  };
}

}  // namespace

model::JsonValue manual_sync_answer(const sync::SyncOutcome& outcome) {
  model::JsonValue answer = model::JsonValue::object();
  answer["pull"] = nullptr;
  answer["push"] = nullptr;
  if (outcome.pull) {
    const sync::PullStats& s = *outcome.pull;
    answer["pull"] = {{"files_pulled", s.files_pulled},       {"files_skipped", s.files_skipped},
                      {"files_failed", s.files_failed},       {"files_deleted", s.files_deleted},
                      {"symlinks_pulled", s.symlinks_pulled}, {"total_bytes", s.total_bytes},
                      {"duration_ms", s.duration_ms},         {"errors", errors_array(s.errors)}};
  }
  if (outcome.push) {
    const sync::PushStats& s = *outcome.push;
    answer["push"] = {{"files_pushed", s.files_pushed},  {"files_skipped", s.files_skipped},
                      {"files_failed", s.files_failed},  {"files_deleted", s.files_deleted},
                      {"total_bytes", s.total_bytes},    {"duration_ms", s.duration_ms},
                      {"errors", errors_array(s.errors)}};
  }
  return answer;
}

void add_manual_sync_routes(Router& routes, const std::shared_ptr<ClientState>& state) {
  auto passes = std::make_shared<ManualPasses>(state);
  routes.add("POST", "/sync/{id}/trigger", manual_sync(state, passes, false));
  routes.add("POST", "/sync/{id}/force-resync", manual_sync(state, passes, true));
}

}  // namespace zelkon::api
