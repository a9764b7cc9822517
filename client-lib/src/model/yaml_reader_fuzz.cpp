// libFuzzer target: any bytes into the YAML reader, and every record read writes back alike.
//
// Reading never crashes, and whatever reads is written and read again to the same text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/record.h"
#include "model/yaml.h"

namespace zelkon::model {
namespace {
// Turns arbitrary bytes into a FuzzDoc with from_yaml and, when that works, checks that to_yaml
// and from_yaml agree with each other. The records mix enum, optional, list, map, date-time,
// number, free JSON and nested record members, so one input can reach many branches of the
// reader's type dispatch. The input is not compared with the written text, since layout and
// unknown keys may differ; only the first and second writing are.
enum class FuzzMode : std::uint8_t { kBidirectional, kPullOnly, kPushOnly };
}  // namespace

// The unnamed namespace is closed around this because a specialization must be declared in a
// namespace that encloses the primary template.
template <>
struct EnumSpellings<FuzzMode> {
  // Keep in the order of the enumerators: "pull_only" is second here as kPullOnly is second there.
  static constexpr std::array<std::string_view, 3> names{"bidirectional", "pull_only", "push_only"};
};

namespace {

struct FuzzFlags {
  bool local_to_remote = false;
  bool remote_to_local = false;
  static constexpr std::string_view kRecordName = "FuzzFlags";
  static constexpr auto members() {
    return std::tuple{required("local_to_remote", &FuzzFlags::local_to_remote),
                      required("remote_to_local", &FuzzFlags::remote_to_local)};
  }
};

struct FuzzItem {
  std::string id;
  std::optional<std::string> label;
  FuzzMode mode = FuzzMode::kBidirectional;
  std::optional<std::int64_t> size;
  std::uint8_t small = 0;
  DateTime at;
  std::vector<std::string> tags;
  FuzzFlags flags;
  static constexpr std::string_view kRecordName = "FuzzItem";
  static constexpr auto members() {
    using R = FuzzItem;
    return std::tuple{required("id", &R::id),        optional("label", &R::label),
                      required("mode", &R::mode),    optional("size", &R::size),
                      defaulted("small", &R::small), defaulted("at", &R::at),
                      defaulted("tags", &R::tags),   defaulted("flags", &R::flags)};
  }
};

struct FuzzDoc {
  std::vector<FuzzItem> items;
  std::optional<FuzzFlags> extra;
  std::map<std::string, std::int64_t> counters;
  std::uint64_t interval = 60;
  std::optional<double> ratio;
  std::optional<JsonValue> any;
  static constexpr std::string_view kRecordName = "FuzzDoc";
  static constexpr auto members() {
    using R = FuzzDoc;
    return std::tuple{defaulted("items", &R::items),       optional("extra", &R::extra),
                      defaulted("counters", &R::counters), defaulted("interval", &R::interval),
                      optional("ratio", &R::ratio),        optional("any", &R::any)};
  }
};

}  // namespace
}  // namespace zelkon::model

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkon::model;
  // The length goes along in the view, as libFuzzer's buffer has no terminating zero and may hold
  // zero bytes.
  auto doc = from_yaml<FuzzDoc>(std::string_view(reinterpret_cast<const char*>(data), size));
  // Refused input is an ordinary outcome, not a finding.
  if (!doc) return 0;
  // Compared as text so that NaN (never equal to itself) still takes part.
  const std::string written = to_yaml(*doc);
  auto again = from_yaml<FuzzDoc>(written);
  // Failing to read our own output counts the same as a differing text. The abort is what makes
  // libFuzzer report and keep the input.
  if (!again || to_yaml(*again) != written) std::abort();
  return 0;
}
