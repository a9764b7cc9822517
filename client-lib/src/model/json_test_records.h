// Records for the JSON reader and writer tests: the client's own request and update records
// under short names, so that every message a test asserts is one a real record gives, and two
// small records of the tests' own (a holder of one member, and one member of every kind).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/config.h"
#include "model/date_time.h"
#include "model/record.h"
#include "model/requests.h"
#include "model/update_records.h"

namespace zelkon::model::json_test {

using Auth = AuthType;
using Direction = SyncDirection;
using Dismiss = DismissRequest;
using Copy = CopyRequest;
using Propagation = DeletePropagation;
using UpdateRelationship = UpdateSyncRelationshipRequest;
using CreateConnection = CreateConnectionRequest;
using PlatformEntry = SignedPlatformEntry;
using Manifest = SignedManifest;

// One required member "v" of any type: the tests of single member types.
template <class T>
struct Holder {
  T v{};
  static constexpr std::string_view kRecordName = "Holder";
  static constexpr auto members() { return std::tuple{required("v", &Holder::v)}; }
  bool operator==(const Holder&) const = default;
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
