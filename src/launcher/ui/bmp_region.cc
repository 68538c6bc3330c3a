/*
 * Turns skin bitmaps into cairo regions and loads the pictures they come from. OpaqueRuns scans
 * each row for maximal runs of pixels outside the transparent colour range, and RegionFromRuns
 * unions those runs as one-pixel-high rectangles, batch by batch. LoadBitmapFile and
 * CopyBitmapArea produce 8-bit RGB pictures without alpha; the second cuts out a button's
 * rectangle and pads it with black. bmp_region owns one region and one picture reference, and
 * releases each when it is replaced or destroyed.
 */
#include "launcher/ui/bmp_region.h"

#include <algorithm>

#include "platform/path.h"

namespace tessaril::launcher {

std::vector<RowRun> OpaqueRuns(const PixelView& p, uint32_t transparent, uint32_t tolerance) {
  std::vector<RowRun> runs;
  // The cut test reads three bytes per pixel, so fewer channels, a null buffer or an empty size
  // give no runs.
  if (p.data == nullptr || p.width <= 0 || p.height <= 0 || p.bytes_per_pixel < 3) return runs;
  const int low[3] = {RedOf(transparent), GreenOf(transparent), BlueOf(transparent)};
  // With the launcher's constants, low is (255, 0, 255) and high is (255, 16, 255), so only red
  // 255, blue 255 and green 0..16 are cut.
  const int high[3] = {std::min(255, low[0] + RedOf(tolerance)), std::min(255, low[1] + GreenOf(tolerance)),
                       std::min(255, low[2] + BlueOf(tolerance))};
  auto cut = [&](const uint8_t* px) {
    return px[0] >= low[0] && px[0] <= high[0] && px[1] >= low[1] && px[1] <= high[1] && px[2] >= low[2] &&
           px[2] <= high[2];
  };
  for (int y = 0; y < p.height; ++y) {
    const uint8_t* row = p.data + static_cast<size_t>(y) * static_cast<size_t>(p.stride);
    int x = 0;
    while (x < p.width) {
      while (x < p.width && cut(row + static_cast<size_t>(x) * p.bytes_per_pixel)) ++x;
      // Only cut pixels remain to the row's end, so the row has no more runs.
      if (x == p.width) break;
      const int x0 = x;
      while (x < p.width && !cut(row + static_cast<size_t>(x) * p.bytes_per_pixel)) ++x;
      // x stops at the first cut pixel or at the width. Example: the row cut, kept, kept, cut
      // gives {1, 3, y}.
      runs.push_back({x0, x, y});
    }
  }
  return runs;
}

cairo_region_t* RegionFromRuns(const std::vector<RowRun>& runs, int* batches) {
  cairo_region_t* result = nullptr;
  int made = 0;
  std::vector<cairo_rectangle_int_t> batch;
  batch.reserve(std::min<size_t>(runs.size(), kRegionBatch));
  auto flush = [&] {
    if (batch.empty()) return;
    cairo_region_t* part = cairo_region_create_rectangles(batch.data(), static_cast<int>(batch.size()));
    ++made;
    batch.clear();
    // The first batch's region becomes the result itself; later ones are unioned into it and then
    // destroyed. Example: 4500 runs give batches of 2000, 2000 and 500, so 3.
    if (result == nullptr) {
      result = part;
      return;
    }
    cairo_region_union(result, part);
    cairo_region_destroy(part);
  };
  for (const RowRun& r : runs) {
    batch.push_back({r.x0, r.y, r.x1 - r.x0, 1});
    if (batch.size() == static_cast<size_t>(kRegionBatch)) flush();
  }
  flush();
  if (batches != nullptr) *batches = made;
  return result;
}

namespace {

// Same pixels without alpha.
GdkPixbuf* WithoutAlpha(GdkPixbuf* src) {
  // Takes over src's reference. It returns src when src has no alpha; otherwise it releases src
  // and returns the copy, which is null if allocation failed.
  if (!gdk_pixbuf_get_has_alpha(src)) return src;
  const int w = gdk_pixbuf_get_width(src);
  const int h = gdk_pixbuf_get_height(src);
  GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  if (out != nullptr) {
    const int n = gdk_pixbuf_get_n_channels(src);
    const int ss = gdk_pixbuf_get_rowstride(src);
    const int ds = gdk_pixbuf_get_rowstride(out);
    const guchar* s = gdk_pixbuf_read_pixels(src);
    guchar* d = gdk_pixbuf_get_pixels(out);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) std::copy_n(s + y * ss + x * n, 3, d + y * ds + x * 3);
    }
  }
  g_object_unref(src);
  return out;
}

}  // namespace

GdkPixbuf* LoadBitmapFile(const std::string& game_path) {
  if (game_path.empty()) return nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(platform::ResolvePath(game_path).c_str(), nullptr);
  if (loaded == nullptr) return nullptr;
  // Only 8-bit RGB is kept, because every reader of these pixels takes three bytes per pixel.
  if (gdk_pixbuf_get_colorspace(loaded) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(loaded) != 8) {
    g_object_unref(loaded);
    return nullptr;
  }
  return WithoutAlpha(loaded);
}

GdkPixbuf* CopyBitmapArea(const GdkPixbuf* src, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return nullptr;
  GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  if (out == nullptr) return nullptr;
  gdk_pixbuf_fill(out, 0x000000ff);
  if (src == nullptr) return out;
  const int sw = gdk_pixbuf_get_width(src);
  const int sh = gdk_pixbuf_get_height(src);
  // The part of (x, y, w, h) that lies inside the source.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // The sum is done in 64 bits so a large x + w cannot overflow int.
  const int x1 = static_cast<int>(std::min<int64_t>(int64_t{x} + w, sw));
  const int y1 = static_cast<int>(std::min<int64_t>(int64_t{y} + h, sh));
  if (x0 >= x1 || y0 >= y1) return out;
  const int n = gdk_pixbuf_get_n_channels(src);
  const int ss = gdk_pixbuf_get_rowstride(src);
  const int ds = gdk_pixbuf_get_rowstride(out);
  const guchar* s = gdk_pixbuf_read_pixels(src);
  guchar* d = gdk_pixbuf_get_pixels(out);
  for (int sy = y0; sy < y1; ++sy) {
    const guchar* srow = s + static_cast<size_t>(sy) * ss;
    // Destination coordinates are offset by (x, y). Example: with x = -2, source column 0 lands in
    // destination column 2, and columns 0 and 1 stay black.
    guchar* drow = d + static_cast<size_t>(sy - y) * ds;
    for (int sx = x0; sx < x1; ++sx) std::copy_n(srow + static_cast<size_t>(sx) * n, 3, drow + (sx - x) * 3);
  }
  return out;
}

bmp_region::~bmp_region() {
  if (region_ != nullptr) cairo_region_destroy(region_);
  if (picture_ != nullptr) g_object_unref(picture_);
}

int bmp_region::CreateFromBitmap(const GdkPixbuf* bitmap, uint32_t transparent, uint32_t tolerance) {
  // The old region goes first, so a build that yields nothing leaves Region null and Batches 0.
  if (region_ != nullptr) cairo_region_destroy(region_);
  region_ = nullptr;
  batches_ = 0;
  if (bitmap == nullptr) return 0;
  PixelView view;
  view.data = gdk_pixbuf_read_pixels(bitmap);
  view.width = gdk_pixbuf_get_width(bitmap);
  view.height = gdk_pixbuf_get_height(bitmap);
  view.stride = gdk_pixbuf_get_rowstride(bitmap);
  view.bytes_per_pixel = gdk_pixbuf_get_n_channels(bitmap);
  region_ = RegionFromRuns(OpaqueRuns(view, transparent, tolerance), &batches_);
  return region_ != nullptr ? 1 : 0;
}

void bmp_region::SetPicture(GdkPixbuf* picture) {
  if (picture_ != nullptr) g_object_unref(picture_);
  picture_ = picture;
}

}  // namespace tessaril::launcher
