// The desktop application's constant identity: its name, version, id and icon.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zelkon::desktop {

inline constexpr std::string_view kProductName = "Zelkon Client";  // also title and tooltip
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kApplicationId = "dev.zelkon.Client";
inline constexpr std::string_view kPackageName = "zelkon-client";

inline constexpr int kIconSize = 256;
inline constexpr std::size_t kIconRgbaBytes = std::size_t{kIconSize} * kIconSize * 4;

// The one application icon, kept twice: as PNG (the tray's image file, decoded for the window)
// and as the same 256 x 256 pixels raw, 8-bit red, green, blue, alpha, rows top to bottom.
std::span<const std::byte> icon_png();
std::span<const std::byte> icon_rgba();

}  // namespace zelkon::desktop
