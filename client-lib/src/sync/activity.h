// Activity records: one SyncEvent per pass outcome, stored in the state store and published
// on the event bus as "sync_activity".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/api_error.h"
#include "events/event_bus.h"
#include "model/state_documents.h"
#include "state/state_store.h"
#include "sync/pull_pass.h"
#include "sync/push_pass.h"
#include "sync/replication_pass.h"

namespace zelkon::sync {

inline constexpr std::string_view kSyncActivityEvent = "sync_activity";
// Published beside a pull's activity when the server deleted entries that stay here (deletions
// are not carried to this side): no file changed here, so the activity counts none, yet a page
// listing the server's folder has rows to drop. Data: {"relationship_id", "count"}.
inline constexpr std::string_view kRemoteDeletesKeptEvent = "remote_deletes_kept";

// Record builders. Each draws a new random id and takes the current time as its timestamp, so
// two records built for one outcome (the stored one and the published one) never share them.
model::SyncEvent pull_activity_record(std::string_view relationship_id,
                                      std::string_view relationship_name, const PullStats& stats);
model::SyncEvent push_activity_record(std::string_view relationship_id,
                                      std::string_view relationship_name, const PushStats& stats);
model::SyncEvent error_activity_record(std::string_view relationship_id,
                                       std::string_view relationship_name,
                                       std::string_view error_text);
model::SyncEvent full_sync_activity_record(std::string_view relationship_id,
                                           std::string_view relationship_name,
                                           const SyncOutcome& outcome);

// "/sync/activity/{relationship id}/{timestamp}-{first 8 characters of id}.json".
std::string activity_document_path(const model::SyncEvent& record);

// Storing: build one record and store it; the state store's error is returned unchanged. A
// relationship id that is empty, "." or "..", or holds "/", is refused (bad request). Records
// held by hold_sync_activity are written with it, in the same commit.
std::expected<void, ApiError> put_sync_activity(const state::StateStore& store,
                                                const model::SyncEvent& record);

// The records of passes that changed nothing come once a minute from every relationship, and
// the one thing they tell (when the last pass ran, and that it went well) is only of use while
// the client runs: each is held in memory instead of being written with a commit (and a sync
// of the disk) of its own. It is listed at once like a stored record, and written with the
// next record stored, once kHeldActivityLimit are held, or by write_held_activity when a loop
// ends; a crash loses only such records.
inline constexpr std::size_t kHeldActivityLimit = 64;
std::expected<void, ApiError> hold_sync_activity(const state::StateStore& store,
                                                 const model::SyncEvent& record);
// Writes every held record with one commit. A failed write drops them, as a failed store
// drops its record.
std::expected<void, ApiError> write_held_activity(const state::StateStore& store);

// True when the replication moved, deleted and kept nothing and nothing failed: its record
// says only that the pass ran.
bool changed_nothing(const SyncOutcome& outcome);
std::expected<void, ApiError> log_pull(const state::StateStore& store,
                                       std::string_view relationship_id,
                                       std::string_view relationship_name, const PullStats& stats);
std::expected<void, ApiError> log_push(const state::StateStore& store,
                                       std::string_view relationship_id,
                                       std::string_view relationship_name, const PushStats& stats);
std::expected<void, ApiError> record_error_activity(const state::StateStore& store,
                                                    std::string_view relationship_id,
                                                    std::string_view relationship_name,
                                                    std::string_view error_text);
std::expected<void, ApiError> log_full_sync(const state::StateStore& store,
                                            std::string_view relationship_id,
                                            std::string_view relationship_name,
                                            const SyncOutcome& outcome);

// The newest `limit` stored and held records of the relationship, newest first (by document
// name).
// Unreadable documents among them are skipped, not replaced by older ones. Empty when the
// relationship never stored one or the id could name none (see put_sync_activity); an error
// only when the existence test fails.
std::expected<std::vector<model::SyncEvent>, ApiError> list_sync_activity(
    const state::StateStore& store, std::string_view relationship_id, std::size_t limit);

// Publishing: build one record and send it compactly as "sync_activity", and for a pull that
// kept remote deletions "remote_deletes_kept" after it. Never fails and never waits; with
// nobody subscribed the message is dropped silently.
void publish_sync_activity(const events::EventSender& events, const model::SyncEvent& record);
void pull_activity_event(const events::EventSender& events, std::string_view relationship_id,
                         std::string_view relationship_name, const PullStats& stats);
void push_activity_event(const events::EventSender& events, std::string_view relationship_id,
                         std::string_view relationship_name, const PushStats& stats);
void error_activity_event(const events::EventSender& events, std::string_view relationship_id,
                          std::string_view relationship_name, std::string_view error_text);
void sync_activity_event(const events::EventSender& events, std::string_view relationship_id,
                         std::string_view relationship_name, const SyncOutcome& outcome);

// The INFO lines "pull for '{}': ..." and "push for '{}': ..." of a replication pass, each only
// when its part moved, deleted or failed something.
void log_pass_summaries(std::string_view relationship_name, const SyncOutcome& outcome);
void log_pull_summary(std::string_view relationship_name, const PullStats& stats);
void log_push_summary(std::string_view relationship_name, const PushStats& stats);

events::LocalEvent local_event(std::string_view event, std::string data);

}  // namespace zelkon::sync
