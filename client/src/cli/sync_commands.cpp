// The `sync` commands of the command-line client and their printers.
#include "cli/sync_commands.h"

#include <fmt/format.h>

#include <ostream>
#include <type_traits>
#include <variant>
#include <vector>

namespace zelkon::cli {

// Turns a parsed sync command into HTTP requests to the instance and prints the answers as text or
// as JSON. run_cli_sync chooses the branch, and ids from the command line or from a list are
// percent-encoded before they enter a path. When a command's main request fails, the error is
// returned for the caller to report. The runner's state is an extra in the relationship list and
// in the report on one relationship: if it cannot be fetched, the printers receive null and show
// the configuration alone.
std::string encode_path_segment(std::string_view text) {
  std::string out;
  // Bytes are taken as unsigned, so those from 0x80 up format as two hex digits instead of a
  // negative number. "a/b" becomes "a%2Fb", and the two UTF-8 bytes of "é" become "%C3%A9".
  for (unsigned char c : text) {
    // The ranges are spelled out so that the result does not depend on the locale, as it could
    // with isalnum. The dot is not in the set, so ".." is sent as "%2E%2E".
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

// "/api/v1/sync/{id}" followed by `rest`, with the id as typed percent-encoded into one path
// segment: "../connections/X" must not reach another route, and "." must not fold away.
std::string relationship_path(std::string_view id, std::string_view rest = "") {
  // The id is encoded but `rest` is appended as it stands, so it must be fixed text beginning with
  // a slash: "a/b" with "/trigger" gives "/api/v1/sync/a%2Fb/trigger".
  return fmt::format("/api/v1/sync/{}{}", encode_path_segment(id), rest);
}

}  // namespace

// Maps the long and short spellings to the underscored word used in the request: "pull" and
// "pull-only" both give "pull_only". The match is exact, so "Pull" is refused.
std::expected<std::string, CommandError> direction_to_send(std::string_view typed) {
  if (typed == "bidirectional" || typed == "bi") return "bidirectional";
  if (typed == "pull-only" || typed == "pull") return "pull_only";
  if (typed == "push-only" || typed == "push") return "push_only";
  return std::unexpected(CommandError{
      fmt::format("invalid direction '{}' \u2014 use bidirectional, pull-only, or push-only",
                  typed),
      {}});
}

std::expected<JsonValue, CommandError> sync_add_body(const SyncCommand::Add& add) {
  // The direction is the one field checked here, and it comes first, so a mistyped one ends the
  // command before a request is sent.
  auto direction = direction_to_send(add.direction);
  if (!direction) return std::unexpected(std::move(direction.error()));
  JsonValue body = JsonValue::object();
  body["name"] = add.name;
  body["remote_connection_id"] = add.connection;
  body["remote_path"] = add.remote_path;
  body["local_path"] = add.local_path;
  body["direction"] = *direction;
  // The member is sent even when no filter was given, as null rather than left out.
  body["filter"] = add.filter ? JsonValue(*add.filter) : JsonValue(nullptr);
  return body;
}

namespace {

// The runner's row for `id` in a GET /api/v1/sync/runner/status answer; null when absent.
JsonValue runner_row(const JsonValue& statuses, std::string_view id) {
  // Null arrives here when the runner gave no answer; it leads to the same result as a list
  // without the id.
  if (!statuses.is_array()) return JsonValue();
  // A row without an id reads as "", so it can match only an empty id. The match is returned as a
  // copy, which lets run_cli_sync pass in a temporary list.
  for (const JsonValue& row : statuses)
    if (text_member(row, "relationship_id", "") == printable(id)) return row;
  return JsonValue();
}

// "2026-12-18T01:03:08Z" for "2026-12-18T01:03:08.218951805Z": a pass's time to the second is
// what a reader of the table needs; "never" when no pass has ended.
std::string pass_time(const JsonValue& row) {
  std::string text = text_member(row, "last_pass_at", "never");
  const auto dot = text.find('.');
  // Only a fraction before a closing Z is cut. A time that ends in an offset such as "+02:00"
  // stays whole, as does text without a dot. The shortened form is 20 characters long, exactly the
  // width of the LAST PASS column.
  if (dot != std::string::npos && text.ends_with('Z')) text = text.substr(0, dot) + "Z";
  return text;
}

// The runner's rows, or null when the instance does not answer them (one older than the
// paused state): the configuration is then all there is to show.
JsonValue runner_statuses_or_null(std::string_view host) {
  // A failure of any kind is dropped here, a missed deadline included, so callers cannot tell it
  // from a runner that has nothing to report.
  auto answer = api_get(host, "/api/v1/sync/runner/status");
  return answer ? std::move(*answer) : JsonValue();
}

}  // namespace

void print_relationship_table(bool json, const JsonValue& answer, std::ostream& out,
                              const JsonValue& statuses) {
  // The statuses play no part in JSON output, which is why cli_sync_list passes null for them in
  // that mode.
  if (json) {
    print_json(answer, out);
    return;
  }
  if (!answer.is_array() || answer.empty()) {
    out << "No sync relationships configured.\n";
    return;
  }
  out << column("ID", 38) << " " << column("NAME", 15) << " " << column("REMOTE PATH", 20) << " "
      << column("DIRECTION", 12) << " ENABLED\n";
  // Wider than the 96-character header, as the table has always been drawn.
  out << std::string(100, '-') << "\n";
  for (const JsonValue& relationship : answer) {
    out << column(text_member(relationship, "id", ""), 38) << " "
        << column(text_member(relationship, "name", ""), 15) << " "
        << column(text_member(relationship, "remote_path", ""), 20) << " "
        << column(text_member(relationship, "direction", ""), 12) << " ";
    // Pause All stops the loops but leaves the relationships enabled: they are shown paused.
    const JsonValue row = runner_row(statuses, text_member(relationship, "id", ""));
    // Both conditions are needed: a disabled relationship shows "no" even if its row says paused.
    // Without a row the state reads as "", and the column falls back to "yes" or "no".
    if (flag_member(relationship, "enabled") && text_member(row, "state", "") == "paused") {
      out << "paused\n";
    } else {
      out << (flag_member(relationship, "enabled") ? "yes" : "no") << "\n";
    }
  }
}

void print_loop_table(bool json, const JsonValue& statuses, std::ostream& out) {
  if (json) {
    print_json(statuses, out);
    return;
  }
  if (!statuses.is_array() || statuses.empty()) {
    out << "No sync relationships configured.\n";
    return;
  }
  out << column("ID", 38) << " " << column("NAME", 15) << " " << column("STATE", 9) << " "
      << column("LAST PASS", 20) << " LAST ERROR\n";
  // The error text comes last and is not put through column(), so its length cannot shift the
  // other cells. "never" and "-" fill the cells of a loop that has no finished pass or no error.
  for (const JsonValue& row : statuses) {
    out << column(text_member(row, "relationship_id", ""), 38) << " "
        << column(text_member(row, "relationship_name", ""), 15) << " "
        << column(text_member(row, "state", "unknown"), 9) << " " << column(pass_time(row), 20)
        << " " << text_member(row, "last_error", "-") << "\n";
  }
}

void print_created_relationship(bool json, const JsonValue& answer, std::ostream& out) {
  if (json) {
    print_json(answer, out);
    return;
  }
  // The values are taken from the answer rather than from what was typed, so the id, which the
  // request does not contain, can be shown.
  out << "Created sync relationship:\n"
      << fmt::format("  ID:          {}\n", text_member(answer, "id", ""))
      << fmt::format("  Name:        {}\n", text_member(answer, "name", ""))
      << fmt::format("  Remote:      {}\n", text_member(answer, "remote_path", ""))
      << fmt::format("  Local:       {}\n", text_member(answer, "local_path", ""))
      << fmt::format("  Direction:   {}\n", text_member(answer, "direction", ""));
}

void print_relationship(bool json, const JsonValue& answer, std::ostream& out,
                        const JsonValue& status) {
  if (json) {
    print_json(answer, out);
    return;
  }
  out << fmt::format("Sync Relationship: {}\n", text_member(answer, "name", "unknown"))
      << fmt::format("  ID:        {}\n", text_member(answer, "id", ""))
      << fmt::format("  Remote:    {}\n", text_member(answer, "remote_path", ""))
      << fmt::format("  Local:     {}\n", text_member(answer, "local_path", ""))
      << fmt::format("  Direction: {}\n", text_member(answer, "direction", ""))
      << fmt::format("  Enabled:   {}\n", flag_member(answer, "enabled") ? "true" : "false");
  // The filter line is printed only for a string. A null filter, which is what sync_add_body sends
  // when none was given, adds no line.
  if (answer.is_object()) {
    auto filter = answer.find("filter");
    if (filter != answer.end() && filter->is_string())
      out << fmt::format("  Filter:    {}\n", printable(filter->get_ref<const std::string&>()));
  }
  // Null means that the runner gave no answer or has no row for this id; the report then ends with
  // the configuration.
  if (!status.is_object()) return;
  out << fmt::format("  State:     {}\n", text_member(status, "state", "unknown"))
      << fmt::format("  Last pass: {}\n", pass_time(status));
  // A missing error and an empty one are treated alike, and neither prints a line.
  if (auto error = text_member(status, "last_error", ""); !error.empty())
    out << fmt::format("  Last error: {}\n", error);
}

// The trigger answer holds a pull report and a push report, either null. The lines show the
// files the pull downloaded; skipped, failed, duration and errors add both passes up, and the
// bytes are those moved either way.
void print_sync_result(bool json, const JsonValue& answer, std::ostream& out) {
  if (json) {
    print_json(answer, out);
    return;
  }
  // The member is checked before the lookup because the answer is const and cannot gain a missing
  // one. A missing report becomes null, which adds 0 to each sum below.
  const JsonValue pull =
      answer.is_object() && answer.contains("pull") ? answer["pull"] : JsonValue();
  const JsonValue push =
      answer.is_object() && answer.contains("push") ? answer["push"] : JsonValue();
  // If the pull brought 3 files of 100 bytes in total and the push moved 50 bytes, the line reads
  // "3 files (150 bytes)": the count is the pull's alone, the bytes are both.
  const std::uint64_t downloaded = count_member(pull, "files_pulled");
  const std::uint64_t bytes = count_member(pull, "total_bytes") + count_member(push, "total_bytes");
  const std::uint64_t skipped =
      count_member(pull, "files_skipped") + count_member(push, "files_skipped");
  const std::uint64_t failed =
      count_member(pull, "files_failed") + count_member(push, "files_failed");
  // The two durations are added, so 1200 and 300 print as 1500ms.
  const std::uint64_t duration =
      count_member(pull, "duration_ms") + count_member(push, "duration_ms");
  out << "Sync complete:\n"
      << fmt::format("  Downloaded: {} files ({} bytes)\n", downloaded, bytes)
      << fmt::format("  Skipped:    {} files (unchanged)\n", skipped)
      << fmt::format("  Failed:     {} files\n", failed)
      << fmt::format("  Duration:   {}ms\n", duration);
  // Both reports are held in named values above, so the lists taken from them stay valid through
  // the loop at the end.
  const auto& pull_errors = list_member(pull, "errors");
  const auto& push_errors = list_member(push, "errors");
  if (pull_errors.empty() && push_errors.empty()) return;
  out << "  Errors:\n";
  // The pull's errors come first, then the push's, in one list. An entry that is not a string is
  // printed as "unknown" rather than skipped, so the number of lines still equals the number of
  // errors.
  for (const auto* errors : {&pull_errors, &push_errors})
    for (const JsonValue& error : *errors)
      out << "    - "
          << (error.is_string() ? printable(error.get_ref<const std::string&>()) : "unknown")
          << "\n";
}

std::expected<void, CommandError> cli_sync_list(std::string_view host, bool json,
                                                std::ostream& out) {
  auto answer = api_get(host, "/api/v1/sync");
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The second request is made only for the text table, and only once the first has succeeded. If
  // it fails, the table is still printed without the paused state.
  print_relationship_table(json, *answer, out, json ? JsonValue() : runner_statuses_or_null(host));
  return {};
}

namespace {

// Pause or resume every relationship whose "enabled" is `from`; the first failure ends it.
std::expected<void, CommandError> switch_all(std::string_view host, bool from,
                                             std::string_view action, std::string_view done,
                                             std::ostream& out) {
  // The list is read once, so the loop works on the relationships and "enabled" values as they
  // were at this moment.
  auto list = api_get(host, "/api/v1/sync");
  if (!list) return std::unexpected(std::move(list.error()));
  // An answer that is not a list leaves nothing to switch; it counts as success and prints
  // nothing.
  if (!list->is_array()) return {};
  for (const JsonValue& relationship : *list) {
    if (!relationship.is_object()) continue;
    auto id = relationship.find("id");
    auto enabled = relationship.find("enabled");
    if (id == relationship.end() || !id->is_string()) continue;
    // The type is tested before the value is read as a boolean. A relationship already in the
    // wanted state is passed over with no request and no line of output.
    if (enabled == relationship.end() || !enabled->is_boolean() || enabled->get<bool>() != from)
      continue;
    // The path needs the id exactly as the instance gave it, so it is read directly here instead
    // of through text_member, whose result is for display.
    const std::string id_text = id->get<std::string>();
    auto answer =
        api_post(host, relationship_path(id_text, fmt::format("/{}", action)), JsonValue::object());
    // Relationships switched before the failure stay switched, and their lines are already
    // printed. Running the command again passes over them, because their "enabled" no longer
    // equals `from`.
    if (!answer) return std::unexpected(std::move(answer.error()));
    out << done << text_member(relationship, "name", id_text) << "\n";
    // Flushing after each one shows progress while the next request is waiting, and gets the
    // finished lines out ahead of an error.
    out.flush();
  }
  return {};
}

// What Pause All stopped starts again: the rows the runner shows as paused.
std::expected<void, CommandError> resume_paused(std::string_view host, std::ostream& out) {
  const JsonValue statuses = runner_statuses_or_null(host);
  if (!statuses.is_array()) return {};
  // The names are collected before the request because they come from the rows that are paused
  // now. They are printed only after it has succeeded, since one request resumes them all
  // together.
  std::vector<std::string> paused;
  for (const JsonValue& row : statuses)
    if (text_member(row, "state", "") == "paused")
      paused.push_back(
          text_member(row, "relationship_name", text_member(row, "relationship_id", "")));
  // With nothing paused no request is sent, so an instance without paused loops is left alone.
  if (paused.empty()) return {};
  auto answer = api_post(host, "/api/v1/sync/resume-all", JsonValue::object());
  if (!answer) return std::unexpected(std::move(answer.error()));
  for (const auto& name : paused) out << "Resumed: " << name << "\n";
  return {};
}

}  // namespace

std::expected<void, CommandError> run_cli_sync(std::string_view host, bool json,
                                               const SyncCommand& command, std::ostream& out) {
  // The lambda states its return type because its branches return an error wrapper, the result of
  // another call, or {}, from which no single type could be deduced. Branches that do not return
  // by themselves reach the shared success at the end.
  return std::visit(
      [&](const auto& action) -> std::expected<void, CommandError> {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, SyncCommand::List>) {
          return cli_sync_list(host, json, out);
        } else if constexpr (std::is_same_v<T, SyncCommand::Status>) {
          // Without an id the runner's rows are the whole answer, so a failure to get them is
          // returned as an error. With an id they only add to the report, and the same failure is
          // passed over.
          if (!action.id) {
            auto statuses = api_get(host, "/api/v1/sync/runner/status");
            if (!statuses) return std::unexpected(std::move(statuses.error()));
            print_loop_table(json, *statuses, out);
            return {};
          }
          auto answer = api_get(host, relationship_path(*action.id));
          if (!answer) return std::unexpected(std::move(answer.error()));
          print_relationship(
              json, *answer, out,
              json ? JsonValue() : runner_row(runner_statuses_or_null(host), *action.id));
        } else if constexpr (std::is_same_v<T, SyncCommand::Add>) {
          auto body = sync_add_body(action);
          if (!body) return std::unexpected(std::move(body.error()));
          auto answer = api_post(host, "/api/v1/sync", *body);
          if (!answer) return std::unexpected(std::move(answer.error()));
          print_created_relationship(json, *answer, out);
        } else if constexpr (std::is_same_v<T, SyncCommand::Remove>) {
          // This goes through api_delete because a successful removal may have an empty body,
          // which api_post would reject as not being JSON.
          auto done = api_delete(host, relationship_path(action.id));
          if (!done) return std::unexpected(std::move(done.error()));
          out << fmt::format("Sync relationship {} deleted.\n", action.id);
        } else if constexpr (std::is_same_v<T, SyncCommand::Trigger>) {
          // Printed and flushed before the request, because nothing more appears until the pass
          // has ended.
          out << fmt::format("Triggering sync for {}...\n", action.id);
          out.flush();
          // The answer carries the reports of the pass, so the request lasts as long as the pass
          // does and is given its own deadline.
          auto answer = api_post(host, relationship_path(action.id, "/trigger"),
                                 JsonValue::object(), kPassDeadline);
          if (!answer) return std::unexpected(std::move(answer.error()));
          print_sync_result(json, *answer, out);
        } else if constexpr (std::is_same_v<T, SyncCommand::Pause>) {
          if (!action.id) return switch_all(host, true, "disable", "Paused: ", out);
          auto answer =
              api_post(host, relationship_path(*action.id, "/disable"), JsonValue::object());
          if (!answer) return std::unexpected(std::move(answer.error()));
          out << fmt::format("Sync {} paused.\n", *action.id);
        } else {
          if (!action.id) {
            // A relationship can be at rest in two ways: disabled, or still enabled with its loop
            // paused. Enabling comes first, and if it fails the paused loops are not touched. With
            // A disabled and B paused, the first step prints "Resumed: A" and the second "Resumed:
            // B".
            auto enabled = switch_all(host, false, "enable", "Resumed: ", out);
            if (!enabled) return enabled;
            return resume_paused(host, out);
          }
          auto answer =
              api_post(host, relationship_path(*action.id, "/enable"), JsonValue::object());
          if (!answer) return std::unexpected(std::move(answer.error()));
          out << fmt::format("Sync {} resumed.\n", *action.id);
        }
        return {};
      },
      command.action);
}

}  // namespace zelkon::cli
