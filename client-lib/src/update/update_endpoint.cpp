// The update service's addresses.
#include "update/update_endpoint.h"

#include <cstdlib>

#include "model/queries.h"

namespace zelkon::update {

std::string update_base() {
  const char* value = std::getenv("ZELKON_UPDATE_ENDPOINT");
  // The null test must come first, since the others read the text.
  if (value == nullptr || *value == '\0' || !model::is_valid_utf8(value)) {
    return std::string(kBuiltInUpdateBase);
  }
  std::string base(value);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string version_check_url() { return update_base() + "/api/version"; }

std::string update_endpoint() { return update_base() + "/downloads/"; }

// The manifest's "platforms" object is keyed by this text, so its form must match what the service
// signs.
std::string platform_key() { return std::string(kUpdateOs) + "-" + std::string(kUpdateArch); }

}  // namespace zelkon::update
