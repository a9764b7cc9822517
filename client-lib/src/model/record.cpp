/*
 * Words the list of allowed variants, choosing the phrasing by count; the template overload in the
 * header passes an enumeration's spellings here.
 */
#include "model/record.h"

namespace zelkon::model {

std::string variant_list(const std::string_view* names, std::size_t count) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  // Returns before names is read, so it may be null.
  if (count == 0) return "no variants";
  if (count == 1) return quoted(names[0]);
  if (count == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

}  // namespace zelkon::model
