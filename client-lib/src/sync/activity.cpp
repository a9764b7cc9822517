// Activity records: building, storing, listing and publishing SyncEvent records.
#include "sync/activity.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "model/date_time.h"
#include "model/json.h"
#include "state/held_documents.h"
#include "state/sync_records.h"
#include "sync/sync_runner.h"

namespace zelkon::sync {
namespace {

// Shared start of the four record builders, which then fill in the summary and whatever counts
// they have. The views are copied into strings, so a record may outlive the arguments it was built
// from.
model::SyncEvent new_record(std::string_view relationship_id, std::string_view relationship_name,
                            std::string_view event_type) {
  model::SyncEvent record;
  record.id = state::new_uuid_v4();
  record.relationship_id = std::string(relationship_id);
  record.relationship_name = std::string(relationship_name);
  record.event_type = std::string(event_type);
  record.timestamp = model::unix_millis_now();
  return record;
}

// Puts the id into the path unchecked; put_sync_activity, hold_sync_activity and
// list_sync_activity test it before they get here. The closing slash lets list_sync_activity cut
// this prefix off a held path and be left with the bare document name.
std::string activity_directory(std::string_view relationship_id) {
  return fmt::format("{}{}/", state::kActivityRoot, relationship_id);
}

void publish_kept_deletes(const events::EventSender& events, std::string_view relationship_id,
                          const PullStats& stats) {
  // A count of zero sends nothing, so the event itself tells a page that there are rows to drop.
  if (stats.remote_deletes_kept == 0) return;
  model::JsonValue data = model::JsonValue::object();
  data["relationship_id"] = std::string(relationship_id);
  data["count"] = stats.remote_deletes_kept;
  (void)events.send(
      events::LocalEvent{std::string(kRemoteDeletesKeptEvent), model::to_json_compact(data)});
}

}  // namespace

model::SyncEvent pull_activity_record(std::string_view relationship_id,
                                      std::string_view relationship_name, const PullStats& stats) {
  auto record = new_record(relationship_id, relationship_name, "pull");
  record.summary = fmt::format("pulled={}, deleted={}, skipped={}, failed={}, symlinks={}",
                               stats.files_pulled, stats.files_deleted, stats.files_skipped,
                               stats.files_failed, stats.symlinks_pulled);
  // Skipped and failed files show in the summary only. With 3 pulled, 1 deleted, 2 symlinks and 5
  // skipped, this is 6.
  record.files_affected = stats.files_pulled + stats.files_deleted + stats.symlinks_pulled;
  record.bytes_transferred = stats.total_bytes;
  record.duration_ms = stats.duration_ms;
  record.errors = stats.errors;
  return record;
}

model::SyncEvent push_activity_record(std::string_view relationship_id,
                                      std::string_view relationship_name, const PushStats& stats) {
  auto record = new_record(relationship_id, relationship_name, "push");
  record.summary = fmt::format("pushed={}, deleted={}, skipped={}, failed={}", stats.files_pushed,
                               stats.files_deleted, stats.files_skipped, stats.files_failed);
  // Unlike the pull's sum this has no symlink term, as neither the total nor the summary of a push
  // reports symlinks apart.
  record.files_affected = stats.files_pushed + stats.files_deleted;
  record.bytes_transferred = stats.total_bytes;
  record.duration_ms = stats.duration_ms;
  record.errors = stats.errors;
  return record;
}

model::SyncEvent error_activity_record(std::string_view relationship_id,
                                       std::string_view relationship_name,
                                       std::string_view error_text) {
  auto record = new_record(relationship_id, relationship_name, "error");
  record.summary = std::string(error_text);
  // The text stands in both fields, so a reader of the summary and a reader of the error list each
  // find it. The counts, bytes and duration keep their initial values.
  record.errors = {std::string(error_text)};
  return record;
}

// Folds the passes that ran into one record by adding to its fields, so either pass may be absent.
// Durations are summed too: a pull of 200 ms and a push of 300 ms give 500.
model::SyncEvent full_sync_activity_record(std::string_view relationship_id,
                                           std::string_view relationship_name,
                                           const SyncOutcome& outcome) {
  auto record = new_record(relationship_id, relationship_name, "full_sync");
  std::vector<std::string> parts;
  if (const auto& pull = outcome.pull) {
    record.files_affected += pull->files_pulled + pull->files_deleted + pull->symlinks_pulled;
    record.bytes_transferred += pull->total_bytes;
    record.duration_ms += pull->duration_ms;
    // The pull's errors come first and the push's are appended, the same order as the parts of the
    // summary.
    record.errors.insert(record.errors.end(), pull->errors.begin(), pull->errors.end());
    parts.push_back(fmt::format("pull(pulled={}, deleted={}, failed={})", pull->files_pulled,
                                pull->files_deleted, pull->files_failed));
  }
  if (const auto& push = outcome.push) {
    record.files_affected += push->files_pushed + push->files_deleted;
    record.bytes_transferred += push->total_bytes;
    record.duration_ms += push->duration_ms;
    record.errors.insert(record.errors.end(), push->errors.begin(), push->errors.end());
    parts.push_back(fmt::format("push(pushed={}, deleted={}, failed={})", push->files_pushed,
                                push->files_deleted, push->files_failed));
  }
  // "no-op" means that neither pass ran. A pass that ran and moved nothing still adds its part,
  // such as "pull(pulled=0, deleted=0, failed=0)".
  record.summary = parts.empty() ? std::string("no-op") : fmt::format("{}", fmt::join(parts, ", "));
  return record;
}

// Timestamp 1700000000000 and an id starting "3f2a9c1e-" give the name
// "1700000000000-3f2a9c1e.json". The time comes first because list_sync_activity sorts by name,
// and the piece of the id keeps apart records made in the same millisecond. An id shorter than 8
// characters is used whole.
std::string activity_document_path(const model::SyncEvent& record) {
  return fmt::format("{}{}-{}.json", activity_directory(record.relationship_id), record.timestamp,
                     std::string_view(record.id).substr(0, 8));
}

namespace {

// Stores the documents with one commit and lets go of those of them that were held.
std::expected<void, ApiError> store_with_held(const state::StateStore& store,
                                              std::vector<state::HeldDocuments::Held> held,
                                              std::optional<state::StateStore::Document> own) {
  // The paths are copied out first, since the documents are moved into the store call and forget
  // still needs the paths afterwards.
  std::vector<std::string> paths;
  std::vector<state::StateStore::Document> documents;
  paths.reserve(held.size());
  documents.reserve(held.size() + 1);
  for (auto& document : held) {
    paths.push_back(document.path);
    documents.push_back({std::move(document.path), std::move(document.bytes)});
  }
  if (own) documents.push_back(std::move(*own));
  auto stored = store.store_documents(std::move(documents));
  // Forgetting comes after the store call, so a listing made during a successful write finds each
  // record held, stored or both, but not missing from both. It runs after a failed write as well.
  // Only the paths taken in this call are named, so a record with another path that was held
  // meanwhile stays held.
  store.held_documents().forget(paths);
  return stored;
}

}  // namespace

std::expected<void, ApiError> put_sync_activity(const state::StateStore& store,
                                                const model::SyncEvent& record) {
  // An id with "/" or a dot segment would place the record outside its relationship's folder.
  if (auto valid = state::check_relationship_id(record.relationship_id); !valid) return valid;
  // With nothing held, the record is stored by itself. Otherwise the held records of all
  // relationships go along in its commit, not only those of this one.
  auto held = store.held_documents().all();
  if (held.empty()) return store.put_json(activity_document_path(record), record);
  return store_with_held(
      store, std::move(held),
      state::StateStore::Document{activity_document_path(record), model::to_json_pretty(record)});
}

std::expected<void, ApiError> hold_sync_activity(const state::StateStore& store,
                                                 const model::SyncEvent& record) {
  // Checked before holding because store_with_held later writes held paths as they are, in one
  // commit with other records. Refusing here also gives the error to the caller that passed the
  // bad id.
  if (auto valid = state::check_relationship_id(record.relationship_id); !valid) return valid;
  // The record is serialized now, in the same form that put_sync_activity stores beside held ones,
  // so a later write only has to pass the bytes on.
  const std::size_t held =
      store.hold_document(activity_document_path(record), model::to_json_pretty(record));
  // With the limit at 64, a returned count of 63 ends here, while 64 or more writes out everything
  // held. The caller then receives the result of that write.
  if (held < kHeldActivityLimit) return {};
  return write_held_activity(store);
}

std::expected<void, ApiError> write_held_activity(const state::StateStore& store) {
  auto held = store.held_documents().all();
  // Nothing held means no commit at all, so calling this when a loop ends costs no write if there
  // is nothing to save.
  if (held.empty()) return {};
  return store_with_held(store, std::move(held), std::nullopt);
}

// A pass that did not run counts as quiet, so an outcome with neither pull nor push gives true.
// One that kept back 2 remote deletions gives false even though no file moved here.
bool changed_nothing(const SyncOutcome& outcome) {
  // Beyond what each pass calls quiet, a record worth keeping at once also tells of bytes moved,
  // deletions kept back and errors.
  if (const auto& pull = outcome.pull) {
    if (!pull->changed_nothing() || pull->total_bytes != 0 || pull->remote_deletes_kept != 0 ||
        !pull->errors.empty())
      return false;
  }
  if (const auto& push = outcome.push) {
    if (!push->changed_nothing() || push->total_bytes != 0 || !push->errors.empty()) return false;
  }
  return true;
}

std::expected<void, ApiError> log_pull(const state::StateStore& store,
                                       std::string_view relationship_id,
                                       std::string_view relationship_name, const PullStats& stats) {
  return put_sync_activity(store, pull_activity_record(relationship_id, relationship_name, stats));
}

std::expected<void, ApiError> log_push(const state::StateStore& store,
                                       std::string_view relationship_id,
                                       std::string_view relationship_name, const PushStats& stats) {
  return put_sync_activity(store, push_activity_record(relationship_id, relationship_name, stats));
}

// The record takes the ordinary storing path, so an error is written at once and brings any held
// quiet records to disk with it.
std::expected<void, ApiError> record_error_activity(const state::StateStore& store,
                                                    std::string_view relationship_id,
                                                    std::string_view relationship_name,
                                                    std::string_view error_text) {
  return put_sync_activity(store,
                           error_activity_record(relationship_id, relationship_name, error_text));
}

// Stores the outcome whether or not it changed anything; changed_nothing is not asked here, so
// holding a quiet record instead is up to the caller.
std::expected<void, ApiError> log_full_sync(const state::StateStore& store,
                                            std::string_view relationship_id,
                                            std::string_view relationship_name,
                                            const SyncOutcome& outcome) {
  return put_sync_activity(store,
                           full_sync_activity_record(relationship_id, relationship_name, outcome));
}

// Merges held and stored records by document name, sorts and cuts the names, and only then reads
// documents, so no more than `limit` are opened however long the history is.
std::expected<std::vector<model::SyncEvent>, ApiError> list_sync_activity(
    const state::StateStore& store, std::string_view relationship_id, std::size_t limit) {
  std::vector<model::SyncEvent> records;
  // Such an id names no relationship, and its path would leave the activity folder.
  if (!state::check_relationship_id(relationship_id)) return records;
  const std::string directory = activity_directory(relationship_id);
  // Taken before the stored names: a held record written meanwhile is then among those.
  const auto held = store.held_documents().in_directory(directory);
  std::vector<std::string> names;
  auto exists = store.exists(directory);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // A folder that does not exist yet is no error: the relationship's first records may still be
  // held in memory. If listing the folder fails, the names stay empty and the held records are
  // still returned.
  if (*exists) {
    auto stored = store.list(directory);
    if (stored) names = std::move(*stored);
  }
  // Held paths are cut down to bare names so that they sort and compare with the stored ones.
  for (const auto& document : held) names.push_back(document.path.substr(directory.size()));
  std::erase_if(
      names, [](const std::string& name) { return !name.ends_with(".json") || name == ".keep"; });
  // Document names begin with the timestamp, so the byte-wise largest is the newest.
  std::sort(names.begin(), names.end(), std::greater<>());
  // A record written between the two snapshots appears in both and would be returned twice. unique
  // drops only neighbouring equals, so it relies on the sort before it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // The cut is made on names, before any document is read. A document that then proves unreadable
  // leaves the result one shorter, and a limit of 0 gives an empty list.
  if (names.size() > limit) names.resize(limit);
  for (const auto& name : names) {
    const std::string path = directory + name;
    // Held records are looked up first because they may not be in the store yet. The search
    // compares full paths, as the held documents carry them.
    auto kept = std::find_if(held.begin(), held.end(),
                             [&](const auto& document) { return document.path == path; });
    if (kept != held.end()) {
      // Held bytes are the document a store would have written.
      if (auto record = model::from_json_bytes<model::SyncEvent>(kept->bytes))
        records.push_back(std::move(*record));
      // Taken even when the held bytes could not be parsed, so the store is not asked for that
      // name as well.
      continue;
    }
    auto record = store.get_json<model::SyncEvent>(path);
    // Both layers are tested: the read must succeed and must also yield a record. A document that
    // fails either test is left out without ending the listing.
    if (record && *record) records.push_back(std::move(**record));
  }
  return records;
}

events::LocalEvent local_event(std::string_view event, std::string data) {
  return events::LocalEvent{std::string(event), std::move(data)};
}

void publish_sync_activity(const events::EventSender& events, const model::SyncEvent& record) {
  // A send with nobody subscribed hands the message back; that is not a failure here.
  (void)events.send(local_event(kSyncActivityEvent, model::to_json_compact(record)));
}

// The record is built and serialized even when nobody is subscribed; only sync_activity_event
// tests for receivers first.
void pull_activity_event(const events::EventSender& events, std::string_view relationship_id,
                         std::string_view relationship_name, const PullStats& stats) {
  publish_sync_activity(events, pull_activity_record(relationship_id, relationship_name, stats));
  publish_kept_deletes(events, relationship_id, stats);
}

void push_activity_event(const events::EventSender& events, std::string_view relationship_id,
                         std::string_view relationship_name, const PushStats& stats) {
  publish_sync_activity(events, push_activity_record(relationship_id, relationship_name, stats));
}

void error_activity_event(const events::EventSender& events, std::string_view relationship_id,
                          std::string_view relationship_name, std::string_view error_text) {
  publish_sync_activity(events,
                        error_activity_record(relationship_id, relationship_name, error_text));
}

void sync_activity_event(const events::EventSender& events, std::string_view relationship_id,
                         std::string_view relationship_name, const SyncOutcome& outcome) {
  // Nobody follows the events while no page is open, an idle client's usual state: the record
  // would be built and written out after every periodic pass only to be handed back.
  if (events.receiver_count() == 0) return;
  publish_sync_activity(events,
                        full_sync_activity_record(relationship_id, relationship_name, outcome));
  // Kept deletions come from the pull alone, so an outcome with only a push sends just the
  // activity event.
  if (outcome.pull) publish_kept_deletes(events, relationship_id, *outcome.pull);
}

void log_pull_summary(std::string_view relationship_name, const PullStats& stats) {
  // Skipped files alone write no line: 40 skipped with nothing pulled, deleted or failed returns
  // here, while a single failure is enough to log.
  if (stats.files_pulled == 0 && stats.files_deleted == 0 && stats.files_failed == 0) return;
  logging::info(kRunnerLogTarget, "pull for '{}': pulled={}, deleted={}, skipped={}, failed={}",
                relationship_name, stats.files_pulled, stats.files_deleted, stats.files_skipped,
                stats.files_failed);
}

void log_push_summary(std::string_view relationship_name, const PushStats& stats) {
  if (stats.files_pushed == 0 && stats.files_deleted == 0 && stats.files_failed == 0) return;
  logging::info(kRunnerLogTarget, "push for '{}': pushed={}, deleted={}, skipped={}, failed={}",
                relationship_name, stats.files_pushed, stats.files_deleted, stats.files_skipped,
                stats.files_failed);
}

// Each pass that ran is judged by itself, so one outcome may write two lines, the pull's first, or
// one or none.
void log_pass_summaries(std::string_view relationship_name, const SyncOutcome& outcome) {
  if (outcome.pull) log_pull_summary(relationship_name, *outcome.pull);
  if (outcome.push) log_push_summary(relationship_name, *outcome.push);
}

}  // namespace zelkon::sync
