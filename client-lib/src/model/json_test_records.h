// Small records for the JSON tests, shaped like the client's own (which live elsewhere).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/date_time.h"
#include "model/record.h"

namespace zelkon::model::json_test {

enum class Auth { kApiKey, kNone };
enum class Direction { kBidirectional, kPullOnly, kPushOnly };

}  // namespace zelkon::model::json_test

namespace zelkon::model {

template <>
struct EnumSpellings<json_test::Auth> {
  static constexpr std::array<std::string_view, 2> names{"api_key", "none"};
};
template <>
struct EnumSpellings<json_test::Direction> {
  static constexpr std::array<std::string_view, 3> names{"bidirectional", "pull_only", "push_only"};
};

}  // namespace zelkon::model

namespace zelkon::model::json_test {

// One required member "v" of any type: the tests of single member types.
template <class T>
struct Holder {
  T v{};
  static constexpr std::string_view kRecordName = "Holder";
  static constexpr auto members() { return std::tuple{required("v", &Holder::v)}; }
  bool operator==(const Holder&) const = default;
};

struct Dismiss {
  std::string path;
  static constexpr std::string_view kRecordName = "DismissRequest";
  static constexpr auto members() { return std::tuple{required("path", &Dismiss::path)}; }
  bool operator==(const Dismiss&) const = default;
};

struct Copy {
  std::vector<std::string> paths;
  std::string destination;
  static constexpr std::string_view kRecordName = "CopyRequest";
  static constexpr auto members() {
    return std::tuple{required("paths", &Copy::paths), required("destination", &Copy::destination)};
  }
  bool operator==(const Copy&) const = default;
};

struct Propagation {
  bool local_to_remote = false;
  bool remote_to_local = false;
  static constexpr std::string_view kRecordName = "DeletePropagation";
  static constexpr auto members() {
    return std::tuple{required("local_to_remote", &Propagation::local_to_remote),
                      required("remote_to_local", &Propagation::remote_to_local)};
  }
  bool operator==(const Propagation&) const = default;
};

// Every member optional, like an update request.
struct UpdateRelationship {
  std::optional<std::string> name;
  std::optional<Direction> direction;
  std::optional<Propagation> delete_propagation;
  std::optional<bool> enabled;
  static constexpr std::string_view kRecordName = "UpdateSyncRelationshipRequest";
  static constexpr auto members() {
    using R = UpdateRelationship;
    return std::tuple{optional("name", &R::name), optional("direction", &R::direction),
                      optional("delete_propagation", &R::delete_propagation),
                      optional("enabled", &R::enabled)};
  }
  bool operator==(const UpdateRelationship&) const = default;
};

struct CreateConnection {
  std::string name;
  Auth auth_type = Auth::kApiKey;
  std::optional<std::string> api_key;
  static constexpr std::string_view kRecordName = "CreateConnectionRequest";
  static constexpr auto members() {
    using R = CreateConnection;
    return std::tuple{required("name", &R::name), required("auth_type", &R::auth_type),
                      optional("api_key", &R::api_key)};
  }
  bool operator==(const CreateConnection&) const = default;
};

// A member with a default between two required ones.
struct PlatformEntry {
  std::string file;
  std::optional<std::int64_t> size;
  std::string sha256;
  static constexpr std::string_view kRecordName = "SignedPlatformEntry";
  static constexpr auto members() {
    using R = PlatformEntry;
    return std::tuple{required("file", &R::file), defaulted("size", &R::size),
                      required("sha256", &R::sha256)};
  }
  bool operator==(const PlatformEntry&) const = default;
};

struct Manifest {
  std::optional<std::string> version;
  std::map<std::string, PlatformEntry> platforms;
  static constexpr std::string_view kRecordName = "SignedManifest";
  static constexpr auto members() {
    return std::tuple{defaulted("version", &Manifest::version),
                      defaulted("platforms", &Manifest::platforms)};
  }
  bool operator==(const Manifest&) const = default;
};

// One member of every kind.
struct Everything {
  std::string text;
  bool flag = false;
  std::uint8_t small = 0;
  std::uint16_t medium = 0;
  std::int32_t signed32 = 0;
  std::uint64_t count = 0;
  std::int64_t offset = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> weights;
  DateTime at;
  JsonValue extra;
  Direction direction = Direction::kBidirectional;
  Propagation propagation;
  std::optional<std::uint64_t> hidden;  // left out when empty
  static constexpr std::string_view kRecordName = "Everything";
  static constexpr auto members() {
    using R = Everything;
    return std::tuple{required("text", &R::text),
                      required("flag", &R::flag),
                      required("small", &R::small),
                      required("medium", &R::medium),
                      required("signed32", &R::signed32),
                      required("count", &R::count),
                      required("offset", &R::offset),
                      required("ratio", &R::ratio),
                      optional("note", &R::note),
                      required("tags", &R::tags),
                      required("weights", &R::weights),
                      required("at", &R::at),
                      required("extra", &R::extra),
                      required("direction", &R::direction),
                      required("propagation", &R::propagation),
                      omitted_when_empty("hidden", &R::hidden)};
  }
  bool operator==(const Everything&) const = default;
};

}  // namespace zelkon::model::json_test
