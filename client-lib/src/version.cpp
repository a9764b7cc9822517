/*
 * Returns the ZELKON_VERSION macro, which the build has to define as text.
 */
#include "version.h"

namespace zelkon {

std::string_view client_version() { return ZELKON_VERSION; }

}  // namespace zelkon
