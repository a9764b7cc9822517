// JSON Canonicalization Scheme (RFC 8785): the one byte form of a JSON value that a manifest
// signature covers, so that member order and whitespace in transit do not matter.
#pragma once

#include <expected>
#include <string>

#include "model/record.h"

namespace zelkon::update {

// Writes `value` canonically: object members sorted by their names' UTF-16 code units, no
// whitespace, strings escaped as ECMAScript's JSON.stringify does, numbers in ECMAScript's
// shortest form. Integers of magnitude 2^53 or more and non-finite numbers have no exact
// form there and are refused with a message naming the number.
std::expected<std::string, std::string> canonical_json(const model::JsonValue& value);

// ECMAScript's Number::toString of a finite double ("1e+30", "0.002", "0" for -0); a
// non-finite value is refused.
std::expected<std::string, std::string> ecmascript_number(double value);

}  // namespace zelkon::update
