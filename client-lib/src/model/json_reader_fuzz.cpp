// Fuzz target: arbitrary bytes through the JSON readers. Nothing may crash, and whatever a
// reader accepts must be written and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "model/json.h"
#include "model/json_body.h"
#include "model/json_test_records.h"

namespace {

using namespace zelkon::model;

// Runs each input through the free value reader and several record readers, and aborts when an
// accepted value does not survive being written and read again. Rejected input simply ends that
// check. Records go back through compact text, pretty text and a value tree, so the writers and
// readers are tested against each other.
template <class T>
void round_trip(std::string_view bytes) {
  const auto value = from_json_bytes<T>(bytes);
  if (!value.has_value()) return;
  for (const std::string& text : {to_json_compact(*value), to_json_pretty(*value)}) {
    const auto again = from_json_bytes<T>(text);
    if (!again.has_value() || !(*again == *value)) std::abort();
  }
  const auto via_value = from_json_value<T>(to_json_value(*value));
  if (!via_value.has_value() || !(*via_value == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto value = json_value_from_bytes(bytes)) {
    const auto again = json_value_from_bytes(to_json_pretty(*value));
    // Comparing the written texts also catches a lost sign of zero, which `==` on doubles would
    // miss.
    if (!again.has_value() || to_json_compact(*again) != to_json_compact(*value)) std::abort();
  }
  round_trip<json_test::Everything>(bytes);
  round_trip<json_test::UpdateRelationship>(bytes);
  round_trip<std::vector<json_test::PlatformEntry>>(bytes);
  round_trip<json_test::Manifest>(bytes);
  (void)read_json_body<json_test::Copy>("application/json", bytes);
  return 0;
}
