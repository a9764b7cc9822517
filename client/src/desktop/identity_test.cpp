// The icon's two forms are one picture.
#include "desktop/identity.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>

namespace zelkon::desktop {
namespace {

TEST(Identity, PngDecodesToTheRawPixels) {
  ASSERT_EQ(icon_rgba().size(), kIconRgbaBytes);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_NE(loader, nullptr);
  const auto png = icon_png();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), kIconSize);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), kIconSize);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const auto raw = icon_rgba();
  int differing_rows = 0;
  for (int row = 0; row < kIconSize; ++row) {
    if (std::memcmp(pixels + row * stride, raw.data() + row * kIconSize * 4, kIconSize * 4) != 0) {
      ++differing_rows;
    }
  }
  EXPECT_EQ(differing_rows, 0);
  // Not a flat picture: the icon has a transparent corner and an opaque middle.
  EXPECT_EQ(std::to_integer<int>(raw[3]), 0);
  EXPECT_EQ(std::to_integer<int>(raw[(128 * kIconSize + 40) * 4 + 3]), 255);
  g_object_unref(loader);
}

}  // namespace
}  // namespace zelkon::desktop
