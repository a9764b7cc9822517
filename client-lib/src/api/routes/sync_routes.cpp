// The sync relationship routes and the loop-control routes.
//
// Changes to config.yaml go through the configuration store (copy, save, swap), and the
// handlers then bring the loops in line with what was saved: a created or enabled
// relationship gets a loop, a disabled or deleted one loses it, and a changed one whose loop
// runs is restarted with the new record.
#include "api/routes/sync_routes.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/routes/kept_answers.h"
#include "config/lookups.h"
#include "logging/log.h"
#include "model/json.h"
#include "model/requests.h"
#include "state/sync_records.h"
#include "sync/activity.h"
#include "sync/relationships.h"
#include "sync/sync_runner.h"

namespace zelkon::api {
namespace {

// The activity route answers at most this many records, newest first.
constexpr std::size_t kActivityLimit = 50;

using StatePtr = std::shared_ptr<ClientState>;

Response message(std::string text) {
  model::JsonValue body = model::JsonValue::object();
  body["message"] = std::move(text);
  return Response::json(200, body.dump());
}

// The runner's refusals carry their own wording; these are the ones a caller can cause.
Response refusal(const ApiError& error, std::initializer_list<std::string_view> caller_faults) {
  const std::string text = error.text();
  for (std::string_view fault : caller_faults)
    if (text.find(fault) != std::string::npos)
      return Response::from_error(ApiError::bad_request(text));
  return Response::from_error(ApiError::server(text));
}

Handler list_sync_relationships(StatePtr state) {
  auto kept = std::make_shared<KeptAnswers>();
  return [state = std::move(state), kept = std::move(kept)](const Request&) {
    // Taken before the configuration is read (see kept_answers.h).
    const std::uint64_t generation = state->config->generation();
    if (auto body = kept->find("", generation)) return Response::shared_json(200, body);
    auto body = make_kept_body(model::to_json_compact(config::list_relationships(*state->config)));
    kept->keep("", generation, body);
    return Response::shared_json(200, std::move(body));
  };
}

Handler create_sync_relationship(StatePtr state) {
  return [state = std::move(state)](const Request& request) {
    auto body = json_body<model::CreateSyncRelationshipRequest>(request);
    if (!body) return std::move(body.error());
    auto created = sync::create_relationship(*state->config, *body);
    if (!created) return Response::from_error(created.error());
    if (created->enabled) {
      if (auto started = state->sync_runner->start_relationship_sync(created->id); !started) {
        logging::warn(kSyncRoutesLogTarget, "failed to auto-start sync for '{}': {}", created->name,
                      started.error().text());
      }
    }
    return Response::json(201, model::to_json_compact(*created));
  };
}

Handler get_sync_relationship(StatePtr state) {
  return [state = std::move(state)](const Request& request) {
    const std::string_view id = request.param("id");
    auto relationship = config::find_relationship(*state->config, id);
    if (!relationship) {
      return Response::from_error(
          ApiError::not_found(fmt::format("sync relationship not found: {}", id)));
    }
    return Response::json(200, model::to_json_compact(*relationship));
  };
}

// A running loop captured the record it was started with: it is restarted so that it syncs
// the folder and follows the switches that were just saved. A relationship that the change
// disabled stays stopped.
void restart_if_running(sync::SyncRunner& runner, const model::SyncRelationship& relationship) {
  if (!runner.stop_relationship_sync(relationship.id)) return;
  if (!relationship.enabled) return;
  if (auto started = runner.start_relationship_sync(relationship.id); !started) {
    logging::warn(kSyncRoutesLogTarget, "failed to restart sync for '{}': {}", relationship.name,
                  started.error().text());
  }
}

Handler update_sync_relationship(StatePtr state) {
  return [state = std::move(state)](const Request& request) {
    auto body = json_body<model::UpdateSyncRelationshipRequest>(request);
    if (!body) return std::move(body.error());
    auto updated = sync::update_relationship(*state->config, request.param("id"), *body);
    if (!updated) return Response::from_error(updated.error());
    restart_if_running(*state->sync_runner, *updated);
    return Response::json(200, model::to_json_compact(*updated));
  };
}

Handler delete_sync_relationship(StatePtr state) {
  return [state = std::move(state)](const Request& request) {
    const std::string_view id = request.param("id");
    auto deleted = sync::delete_relationship(*state->config, id);
    if (!deleted) return Response::from_error(deleted.error());
    // A loop left running would go on syncing the folder of a relationship that is gone.
    (void)state->sync_runner->stop_relationship_sync(id);
    // Its records go too, once no pass of it runs: re-added under the same id, it would
    // otherwise take every file deleted meanwhile for one to delete on the other side. The
    // relationship is gone either way; what a failure leaves, the next start removes.
    {
      auto guard = state->sync_runner->pass_locks()->acquire(id);
      if (auto removed = zelkon::state::remove_relationship_state(state->state_store, id);
          !removed) {
        logging::warn(kSyncRoutesLogTarget, "failed to remove the sync state of {}: {}", id,
                      removed.error().text());
      }
    }
    Response done;
    done.status = 204;
    return done;
  };
}

Handler switch_sync(StatePtr state, bool enable) {
  return [state = std::move(state), enable](const Request& request) {
    model::UpdateSyncRelationshipRequest change;
    change.enabled = enable;
    auto updated = sync::update_relationship(*state->config, request.param("id"), change);
    if (!updated) return Response::from_error(updated.error());
    if (enable) {
      if (auto started = state->sync_runner->start_relationship_sync(updated->id); !started) {
        logging::warn(kSyncRoutesLogTarget, "failed to start sync for '{}': {}", updated->name,
                      started.error().text());
      }
    } else {
      (void)state->sync_runner->stop_relationship_sync(updated->id);
    }
    return Response::json(200, model::to_json_compact(*updated));
  };
}

Handler start_sync(StatePtr state) {
  return [state = std::move(state)](const Request& request) {
    const std::string_view id = request.param("id");
    auto started = state->sync_runner->start_relationship_sync(id);
    if (!started) return refusal(started.error(), {"already running", "not found", "disabled"});
    return message(fmt::format("sync started for {}", id));
  };
}

Handler stop_sync(StatePtr state) {
  return [state = std::move(state)](const Request& request) {
    const std::string_view id = request.param("id");
    auto stopped = state->sync_runner->stop_relationship_sync(id);
    if (!stopped) return refusal(stopped.error(), {"not running"});
    return message(fmt::format("sync stopped for {}", id));
  };
}

Handler runner_status(StatePtr state) {
  // The runner keeps its status text until something changes; the text is wrapped as a kept
  // body once per text, so that its gzip form is made once per change too.
  struct Last {
    std::mutex mutex;  // guards text and body
    std::shared_ptr<const std::string> text;
    KeptBodyPtr body;
  };
  auto last = std::make_shared<Last>();
  return [state = std::move(state), last = std::move(last)](const Request&) {
    auto text = state->sync_runner->runner_statuses_json();
    std::lock_guard guard(last->mutex);
    if (last->text != text) {
      last->body = std::make_shared<const KeptBody>(text);
      last->text = std::move(text);
    }
    return Response::shared_json(200, last->body);
  };
}

Handler pause_all(StatePtr state) {
  return [state = std::move(state)](const Request&) {
    state->sync_runner->pause_all();
    return message("all sync runners paused");
  };
}

Handler resume_all(StatePtr state) {
  return [state = std::move(state)](const Request&) {
    state->sync_runner->resume_all();
    return message("all enabled sync runners resumed");
  };
}

Handler get_sync_activity(StatePtr state) {
  auto cache = std::make_shared<KeptAnswers>();
  return [state = std::move(state), cache = std::move(cache)](const Request& request) {
    const std::string_view id = request.param("id");
    // The id becomes part of a state-store key: one that could leave the relationship's own
    // activity folder ("..", "a/b") is refused instead of listing another folder.
    if (auto valid = zelkon::state::check_relationship_id(id); !valid)
      return Response::from_error(valid.error());
    // Taken before the records are read (see kept_answers.h).
    const std::uint64_t generation = state->state_store.activity_generation();
    if (auto kept = cache->find(id, generation)) return Response::shared_json(200, kept);
    auto records = sync::list_sync_activity(state->state_store, id, kActivityLimit);
    if (!records) return Response::from_error(ApiError::server(records.error().text()));
    auto body = make_kept_body(model::to_json_compact(*records));
    cache->keep(id, generation, body);
    return Response::shared_json(200, std::move(body));
  };
}

}  // namespace

void add_sync_routes(Router& routes, const std::shared_ptr<ClientState>& state) {
  routes.add("GET", "/sync", list_sync_relationships(state));
  routes.add("POST", "/sync", create_sync_relationship(state));
  routes.add("GET", "/sync/{id}", get_sync_relationship(state));
  routes.add("PATCH", "/sync/{id}", update_sync_relationship(state));
  routes.add("DELETE", "/sync/{id}", delete_sync_relationship(state));
  routes.add("POST", "/sync/{id}/enable", switch_sync(state, true));
  routes.add("POST", "/sync/{id}/disable", switch_sync(state, false));
  routes.add("GET", "/sync/{id}/activity", get_sync_activity(state));
  routes.add("POST", "/sync/{id}/start", start_sync(state));
  routes.add("POST", "/sync/{id}/stop", stop_sync(state));
  routes.add("GET", "/sync/runner/status", runner_status(state));
  routes.add("POST", "/sync/pause-all", pause_all(state));
  routes.add("POST", "/sync/resume-all", resume_all(state));
}

}  // namespace zelkon::api
