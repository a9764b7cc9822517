// RFC 7396 merge patch; members are visited in the value's sorted key order.
#include "preferences/merge_patch.h"

#include <utility>

namespace zelkon::preferences {

void json_merge_patch(model::JsonValue& target, model::JsonValue patch) {
  if (!patch.is_object()) {
    target = std::move(patch);
    return;
  }
  if (!target.is_object()) target = model::JsonValue::object();
  for (auto& [name, value] : patch.items()) {
    if (value.is_null()) {
      target.erase(name);
    } else if (value.is_object()) {
      json_merge_patch(target[name], std::move(value));
    } else {
      target[name] = std::move(value);
    }
  }
}

}  // namespace zelkon::preferences
