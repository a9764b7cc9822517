// Records of the self-update: the update service's answer, its signed envelope, and the
// status and progress records the local API reports.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "model/date_time.h"
#include "model/record.h"

namespace zelkon::model {

// One platform's file in the signed envelope.
struct SignedPlatformEntry {
  std::string file{};  // relative to the update service's downloads address
  std::optional<std::int64_t> size{};
  std::string sha256{};  // hexadecimal, compared ignoring case

  static constexpr std::string_view kRecordName = "SignedPlatformEntry";
  static constexpr auto members() {
    using R = SignedPlatformEntry;
    return std::tuple{required("file", &R::file), defaulted("size", &R::size),
                      required("sha256", &R::sha256)};
  }
  bool operator==(const SignedPlatformEntry&) const = default;
};

// The envelope that the signature covers, read from the answer's signed_manifest value.
struct SignedManifest {
  // Must equal the answer's version; the signature check reports it when empty.
  std::optional<std::string> version{};
  // Keyed by "<os>-<arch>"; this client uses "linux-x86_64". null is refused ("a map").
  std::map<std::string, SignedPlatformEntry> platforms{};

  static constexpr std::string_view kRecordName = "SignedManifest";
  static constexpr auto members() {
    using R = SignedManifest;
    return std::tuple{defaulted("version", &R::version), defaulted("platforms", &R::platforms)};
  }
  bool operator==(const SignedManifest&) const = default;
};

// The update service's answer to the version query. Only `version` is required; the array
// form may end after any element.
struct VersionResponse {
  std::string version{};  // any text; comparing it is the update check's
  std::optional<DateTime> released_at{};
  std::optional<std::string> release_notes_url{};
  std::optional<std::string> platform{};
  std::optional<std::string> download_url{};
  std::optional<std::int64_t> size{};
  std::optional<std::string> sha256{};
  // Kept as a value and read later as SignedManifest; JSON null means no envelope.
  std::optional<JsonValue> signed_manifest{};
  std::optional<std::string> key_id{};
  std::optional<std::string> signature{};  // Ed25519, standard Base64

  static constexpr std::string_view kRecordName = "VersionResponse";
  static constexpr auto members() {
    using R = VersionResponse;
    return std::tuple{required("version", &R::version),
                      defaulted("released_at", &R::released_at),
                      defaulted("release_notes_url", &R::release_notes_url),
                      defaulted("platform", &R::platform),
                      defaulted("download_url", &R::download_url),
                      defaulted("size", &R::size),
                      defaulted("sha256", &R::sha256),
                      defaulted("signed_manifest", &R::signed_manifest),
                      defaulted("key_id", &R::key_id),
                      defaulted("signature", &R::signature)};
  }
  bool operator==(const VersionResponse&) const = default;
};

// The shared update status as the local API answers it. A value-initialised record is the
// default record (available false, empty texts, nothing optional held); the update check
// fills current_version and platform for its initial record. Only written, never read.
struct UpdateStatus {
  bool available = false;  // a newer, correctly signed build was found by the last check
  std::string current_version{};
  std::optional<std::string> latest_version{};
  std::optional<std::string> release_notes_url{};
  std::optional<std::string> download_url{};
  std::optional<std::int64_t> size{};
  std::optional<std::string> sha256{};
  std::string platform{};
  std::optional<DateTime> last_checked{};  // when the last check got a usable answer
  std::optional<std::string> error{};      // why the last check failed
  // These three are left out with their keys when empty, never written as null.
  std::optional<JsonValue> signed_manifest{};
  std::optional<std::string> key_id{};
  std::optional<std::string> signature{};

  static constexpr std::string_view kRecordName = "UpdateStatus";
  static constexpr auto members() {
    using R = UpdateStatus;
    return std::tuple{required("available", &R::available),
                      required("current_version", &R::current_version),
                      optional("latest_version", &R::latest_version),
                      optional("release_notes_url", &R::release_notes_url),
                      optional("download_url", &R::download_url),
                      optional("size", &R::size),
                      optional("sha256", &R::sha256),
                      required("platform", &R::platform),
                      optional("last_checked", &R::last_checked),
                      optional("error", &R::error),
                      omitted_when_empty("signed_manifest", &R::signed_manifest),
                      omitted_when_empty("key_id", &R::key_id),
                      omitted_when_empty("signature", &R::signature)};
  }
  bool operator==(const UpdateStatus&) const = default;
};

enum class UpdatePhase : std::uint8_t { kDownloading, kVerifying, kStaging, kComplete, kError };

template <>
struct EnumSpellings<UpdatePhase> {
  static constexpr std::array<std::string_view, 5> names{"downloading", "verifying", "staging",
                                                         "complete", "error"};
};

// One line of the apply route's progress stream, tagged by `phase`:
//   {"phase":"downloading","bytes":n,"total":n}  {"phase":"verifying"}  {"phase":"staging"}
//   {"phase":"complete"}  {"phase":"error","message":text}
// The members a phase does not carry are empty and so left out; build events with the
// factories so that every phase carries exactly its own members.
struct UpdateProgress {
  UpdatePhase phase = UpdatePhase::kVerifying;
  std::optional<std::uint64_t> bytes{};  // written to the staged file so far
  std::optional<std::uint64_t> total{};  // announced length, 0 when none was announced
  std::optional<std::string> message{};

  static UpdateProgress downloading(std::uint64_t bytes, std::uint64_t total) {
    return {UpdatePhase::kDownloading, bytes, total, std::nullopt};
  }
  static UpdateProgress verifying() { return {UpdatePhase::kVerifying}; }
  static UpdateProgress staging() { return {UpdatePhase::kStaging}; }
  static UpdateProgress complete() { return {UpdatePhase::kComplete}; }
  static UpdateProgress error(std::string message) {
    return {UpdatePhase::kError, std::nullopt, std::nullopt, std::move(message)};
  }

  static constexpr std::string_view kRecordName = "UpdateProgress";
  static constexpr auto members() {
    using R = UpdateProgress;
    return std::tuple{required("phase", &R::phase), omitted_when_empty("bytes", &R::bytes),
                      omitted_when_empty("total", &R::total),
                      omitted_when_empty("message", &R::message)};
  }
  bool operator==(const UpdateProgress&) const = default;
};

}  // namespace zelkon::model
