// Where the update service is found, and the platform this build asks it for.
#pragma once

#include <string>
#include <string_view>

namespace zelkon::update {

inline constexpr std::string_view kUpdateLogTarget = "zelkon_client_lib::update";

// The maker's update service, used when ZELKON_UPDATE_ENDPOINT is not set.
inline constexpr std::string_view kBuiltInUpdateBase = "https://updates.zelkon.io";
inline constexpr std::string_view kUpdateOs = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";

// ZELKON_UPDATE_ENDPOINT when set, valid UTF-8 and not empty, with every trailing "/" removed
// (even when nothing is left); else the built-in base. Read afresh on every call.
std::string update_base();
// update_base() + "/api/version".
std::string version_check_url();
// update_base() + "/downloads/"; the apply appends the signed file name.
std::string update_endpoint();
// "linux-x86_64".
std::string platform_key();

}  // namespace zelkon::update
