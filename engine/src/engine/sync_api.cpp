// Listing, dismissing and resolving conflict records.
#include "engine/sync_api.h"

#include <limits>

#include "engine/delete_ops.h"
#include "engine/digest.h"
#include "engine/entry_records.h"
#include "engine/file_header.h"
#include "engine/log.h"
#include "engine/read_file.h"
#include "engine/recursive_list.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"

namespace zelkon::engine {

namespace {

// Conflict records are JSON documents stored in the engine itself, one `.meta` file below
// kConflictsDir for each conflicted path, and this code lists them, drops them, or settles them by
// writing one of their two versions back. Listing walks that directory, parses each document and
// turns it into a typed ConflictRecord through strict readers that report errors as plain strings.
// Dismissing and resolving derive the record's location from the file path and end by deleting it.
// Resolving first reads the picked version by its hash and stores it at the path, so the record
// outlives a failure in either step.
constexpr std::string_view kModule = "sync_api";
using Json = nlohmann::json;
using ReadError = std::unexpected<std::string>;

// How a JSON value shows in a reader error ("string \"x\"", "integer `3`", "map", ...).
std::string unexpected_kind(const Json& v) {
  // The default case takes objects, which the reader errors call a map. Numbers keep the signed or
  // unsigned kind the JSON library gave them, so each is read with the matching getter.
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      // dump() supplies the quotes and the escapes, so the text x shows as string "x".
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_kind(v), expected);
}

std::expected<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return ReadError(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Takes non-negative integers only: -1 is an invalid value, while 2.5 or "2" is an invalid type.
// The unsigned test has to come first, because is_number_integer() is also true for unsigned
// numbers and a large one would turn negative when read as std::int64_t.
std::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // Values built in memory keep small non-negative numbers as signed integers.
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return ReadError(
        fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  }
  return ReadError(invalid_type(v, "u64"));
}

std::expected<std::int64_t, std::string> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    // The largest value accepted is 9223372036854775807; one more would wrap to a negative number
    // in the cast below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return ReadError(fmt::format("invalid value: integer `{}`, expected i64", u));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return ReadError(invalid_type(v, "i64"));
}

// The members of a struct in declaration order, from an object (by name) or an array (by
// position). `required` members must be present.
std::expected<std::vector<const Json*>, std::string> struct_members(
    const Json& v, std::string_view struct_name, const std::vector<std::string_view>& names,
    std::size_t required) {
  // The result always has one slot for each name, and a slot stays null when an optional member is
  // absent. Slots below `required` are never null on success, so callers dereference those
  // unchecked. The pointers lead into `v`, which must outlive them.
  std::vector<const Json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(std::string(names[i]));
      if (it != v.end()) out[i] = &*it;
      // A member that is present but null counts as found here; it is the reader of that member
      // that refuses it. Names the caller did not ask for are ignored.
      if (!out[i] && i < required) return ReadError(fmt::format("missing field `{}`", names[i]));
    }
    return out;
  }
  if (v.is_array()) {
    // The message gives the full member count, not the required one: three elements for a struct
    // of five names with four required read "invalid length 3, expected struct ... with 5
    // elements", though four would pass.
    if (v.size() < required) {
      return ReadError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                   v.size(), struct_name, names.size()));
    }
    if (v.size() > names.size()) {
      return ReadError(
          fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    }
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return ReadError(invalid_type(v, fmt::format("struct {}", struct_name)));
}

// The first four members are required and content_type may be missing or null, which both leave it
// unset. The order of the names fixes the indexes used below, so a new member means changing both.
std::expected<ConflictVersionInfo, std::string> version_from_json(const Json& v) {
  auto m = struct_members(v, "ConflictVersionInfo",
                          {"hash", "virtual_time", "node_id", "size", "content_type"}, 4);
  if (!m) return ReadError(m.error());
  ConflictVersionInfo info;
  auto hash = read_string(*(*m)[0]);
  if (!hash) return ReadError(hash.error());
  info.hash = std::move(*hash);
  // Same order as names 1 to 3, hence the i + 1 below: i = 0 reads virtual_time, i = 2 reads size.
  std::uint64_t* numbers[] = {&info.virtual_time, &info.node_id, &info.size};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = read_u64(*(*m)[i + 1]);
    if (!n) return ReadError(n.error());
    *numbers[i] = *n;
  }
  if (const Json* ct = (*m)[4]; ct && !ct->is_null()) {
    auto text = read_string(*ct);
    if (!text) return ReadError(text.error());
    info.content_type = std::move(*text);
  }
  return info;
}

// Upper and lower case digits are both taken, and "4F" gives 4 << 4 | 15 = 79. An odd length or
// any other character gives nullopt; empty text gives empty bytes, not an error.
std::optional<Bytes> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The content of the file version whose record is indexed under `hash`; NotFound when the
// version or one of its chunks is no longer in the database.
Result<std::pair<Bytes, std::optional<std::string>>> version_content(const StorageEngine& engine,
                                                                     ByteSpan hash) {
  auto entry = engine.get_entry(hash);
  if (!entry) return fail(entry.error());
  if (!*entry) {
    return fail(
        EngineError::not_found(fmt::format("Conflict version not found: {}", to_hex(hash))));
  }
  auto record = FileRecord::decode((*entry)->value, hash_digest_length(engine.hash_algorithm()),
                                   (*entry)->header.entry_version);
  if (!record) return fail(record.error());
  // Taken out before the record is moved into the stream on the next line, after which it can no
  // longer be read from `record`.
  auto content_type = std::move(record->content_type);
  auto stream = ChunkStream::of_record(engine, std::move(*record));
  if (!stream) return fail(stream.error());
  auto content = collect_chunks(*stream);
  if (!content) return fail(content.error());
  return std::make_pair(std::move(*content), std::move(content_type));
}

}  // namespace

// All six members are required, and the first bad one ends the reading with its error, so a caller
// never sees a half-filled record. The index constants below follow the order of the names in this
// call.
std::expected<ConflictRecord, std::string> conflict_record_from_json(const Json& value) {
  auto m =
      struct_members(value, "ConflictRecord",
                     {"path", "conflict_type", "auto_winner", "created_at", "winner", "loser"}, 6);
  if (!m) return ReadError(m.error());
  ConflictRecord r;
  std::string* texts[] = {&r.path, &r.conflict_type, &r.auto_winner};
  for (std::size_t i = 0; i < 3; ++i) {
    auto t = read_string(*(*m)[i]);
    if (!t) return ReadError(t.error());
    *texts[i] = std::move(*t);
  }
  auto created = read_i64(*(*m)[3]);
  if (!created) return ReadError(created.error());
  r.created_at = *created;
  auto winner = version_from_json(*(*m)[4]);
  if (!winner) return ReadError(winner.error());
  r.winner = std::move(*winner);
  auto loser = version_from_json(*(*m)[5]);
  if (!loser) return ReadError(loser.error());
  r.loser = std::move(*loser);
  return r;
}

// The whole file path becomes a directory below kConflictsDir and the record sits inside it, so
// "/a" and "/a/b" map to "/a/.meta" and "/a/b/.meta" and can both have a conflict. The path is
// refused rather than normalised, so each accepted spelling has exactly one record path.
Result<std::string> conflict_record_path(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return fail(
        EngineError::invalid_input(fmt::format("Invalid conflict path '{}': {}", path, why)));
  };
  if (path.empty() || path.front() != '/') return refuse("must be absolute");
  if (path == "/") return refuse("names no file");
  if (path.find('\0') != std::string_view::npos) return refuse("contains NUL");
  std::size_t start = 1;
  // Running up to and including size() is what catches a trailing slash: for "/a/" the segment "a"
  // ends at 2, start becomes 3, and the empty segment at 3 is refused. With < the loop would stop
  // before it.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return refuse("must be normalised (no empty, '.' or '..' segments)");
    }
    start = end + 1;
  }
  return fmt::format("{}{}/.meta", kConflictsDir, path);
}

namespace sync_api {

// Returns the parsed documents without checking their shape. A missing conflicts directory means
// no conflicts and gives an empty list, while any other listing error is passed on. A record that
// cannot be read or parsed is left out without failing the rest.
Result<std::vector<Json>> load_conflict_values(const StorageEngine& engine) {
  auto found =
      list_directory_recursive(engine, kConflictsDir, -1, std::string("*.meta"), std::nullopt);
  if (!found) {
    if (found.error().kind() == EngineErrorKind::NotFound) return std::vector<Json>{};
    return fail(found.error());
  }
  std::vector<Json> values;
  for (const ListingEntry& e : *found) {
    // Only the exact name that conflict_record_path() appends counts, since the wildcard can also
    // match names such as "x.meta".
    if (e.name != ".meta") continue;
    auto bytes = read_file(engine, e.path);
    if (!bytes) continue;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests for.
    Json value = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (value.is_discarded()) continue;
    values.push_back(std::move(value));
  }
  return values;
}

Result<std::vector<ConflictRecord>> list_conflicts(const StorageEngine& engine) {
  auto values = load_conflict_values(engine);
  if (!values) return fail(values.error());
  std::vector<ConflictRecord> records;
  for (const Json& v : *values) {
    auto record = conflict_record_from_json(v);
    if (!record) {
      log(LogLevel::kWarn, kModule, "Skipping malformed conflict record: {}", record.error());
      continue;
    }
    records.push_back(std::move(*record));
  }
  return records;
}

Result<void> dismiss_conflict(StorageEngine& engine, const RequestContext& context,
                              std::string_view path) {
  auto record_path = conflict_record_path(path);
  if (!record_path) return fail(record_path.error());
  // Read only to tell whether the record exists, so that NotFound can name the caller's path
  // instead of the internal one. The content is not parsed, so even a malformed record can be
  // dismissed.
  auto bytes = read_file(engine, *record_path);
  if (!bytes) {
    if (bytes.error().kind() == EngineErrorKind::NotFound) {
      return fail(EngineError::not_found(fmt::format("No conflict found for path: {}", path)));
    }
    return fail(bytes.error());
  }
  return directory_ops::delete_file(engine, context, *record_path);
}

// Works on the raw JSON and needs only the picked side's hash, so a record that list_conflicts()
// skips for another bad member can still be resolved. The record is read and parsed before `pick`
// is checked, so a missing record is reported ahead of a bad pick.
Result<void> resolve_conflict(StorageEngine& engine, const RequestContext& context,
                              std::string_view path, std::string_view pick) {
  auto record_path = conflict_record_path(path);
  if (!record_path) return fail(record_path.error());
  auto bytes = read_file(engine, *record_path);
  if (!bytes) return fail(bytes.error());
  Json doc;
  try {
    doc = Json::parse(bytes->begin(), bytes->end());
  } catch (const Json::exception& e) {
    return fail(EngineError::json_parse_error(e.what()));
  }
  if (pick != "winner" && pick != "loser") {
    return fail(EngineError::invalid_input(
        fmt::format("Invalid pick '{}': must be 'winner' or 'loser'", pick)));
  }
  const Json* hash_member = nullptr;
  if (doc.is_object()) {
    auto picked = doc.find(std::string(pick));
    if (picked != doc.end() && picked->is_object()) {
      auto h = picked->find("hash");
      if (h != picked->end() && h->is_string()) hash_member = &*h;
    }
  }
  if (!hash_member) {
    return fail(EngineError::invalid_input(fmt::format("Invalid pick '{}': no hash found", pick)));
  }
  auto hash = decode_hex(hash_member->get_ref<const std::string&>());
  if (!hash) return fail(EngineError::invalid_input("Invalid hash hex"));

  // The version must be whole before anything changes: a version that is gone is reported
  // and the record kept, rather than the conflict closing with nothing restored.
  auto content = version_content(engine, *hash);
  if (!content) return fail(content.error());
  // The content type comes from the version's own file record, not from the conflict document.
  // Storing precedes the delete: if the store fails the conflict stays open, and if only the
  // delete fails the same call can be made again.
  if (auto stored = store_file(engine, context, path, content->first, content->second); !stored) {
    return fail(stored.error());
  }
  return directory_ops::delete_file(engine, context, *record_path);
}

}  // namespace sync_api

}  // namespace zelkon::engine
