// UTF-8 encoding of single code points, shared by the readers that decode escapes and
// foreign encodings.
#pragma once

#include <cstdint>
#include <string>

namespace zelkon::model {

// Appends the UTF-8 form of `code_point` (at most U+10FFFF; the caller has checked it).
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace zelkon::model
