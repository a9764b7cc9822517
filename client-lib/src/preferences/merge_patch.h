// JSON merge patch (RFC 7396) over the free JSON value.
#pragma once

#include "model/record.h"

namespace zelkon::preferences {

// Applies `patch` to `target` in place: an object patch turns a non-object target into an
// empty object, removes members it sets to null, merges members that are objects recursively
// and replaces the rest; any other patch replaces the target whole (arrays are never merged
// element by element).
void json_merge_patch(model::JsonValue& target, model::JsonValue patch);

}  // namespace zelkon::preferences
