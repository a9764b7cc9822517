// HTTP status codes shown in messages: the number and its standard reason phrase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelkon::remote {

// The standard reason phrase ("Not Found"), or empty when the code has none.
std::string_view reason_phrase(std::uint16_t status);

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace zelkon::remote
