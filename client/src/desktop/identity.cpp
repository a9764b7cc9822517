// The icon bytes that icon_data.S includes into the executable.
#include "desktop/identity.h"

extern "C" {
extern const std::byte zelkon_icon_png_start[];
extern const std::byte zelkon_icon_png_end[];
extern const std::byte zelkon_icon_rgba_start[];
extern const std::byte zelkon_icon_rgba_end[];
}

namespace zelkon::desktop {

std::span<const std::byte> icon_png() { return {zelkon_icon_png_start, zelkon_icon_png_end}; }

std::span<const std::byte> icon_rgba() { return {zelkon_icon_rgba_start, zelkon_icon_rgba_end}; }

}  // namespace zelkon::desktop
