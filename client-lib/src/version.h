// The version of this build, as the update check and the status route report it.
#pragma once

#include <string_view>

namespace zelkon {

std::string_view client_version();

}  // namespace zelkon
