// Regions from bitmaps, and the bitmap files the skins are made of.
//
// A skinned window takes its outline from its picture: every pixel whose
// colour lies in the transparent range is cut away, the rest becomes the
// window's region (its shape and the area that takes input). The region
// is built from the maximal runs of kept pixels of each row; the runs are
// combined in batches of kRegionBatch rectangles, so that a large skin
// never needs one huge rectangle list at once.
//
// Colours are numbers 0x00BBGGRR (red in the low byte), as the scripts and
// skins give them: 0xFF00FF is magenta, Rgb(r, g, b) makes one.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessaril::launcher {

constexpr uint32_t Rgb(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(b) << 16);
}
constexpr uint8_t RedOf(uint32_t c) { return static_cast<uint8_t>(c); }
constexpr uint8_t GreenOf(uint32_t c) { return static_cast<uint8_t>(c >> 8); }
constexpr uint8_t BlueOf(uint32_t c) { return static_cast<uint8_t>(c >> 16); }

// What the launcher always cuts away: magenta, with green up to 16.
inline constexpr uint32_t kTransparentColor = 0xFF00FF;
inline constexpr uint32_t kTransparentTolerance = 0x101010;

// Rectangles per batch of the region build.
inline constexpr int kRegionBatch = 2000;

// Pixels as GdkPixbuf holds them: `height` rows `stride` bytes apart, the
// top row first, `bytes_per_pixel` (3 or 4) bytes per pixel. The first
// byte of a pixel is tested against the red range, the second against
// green, the third against blue; a fourth (alpha) is ignored.
struct PixelView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  int bytes_per_pixel = 3;
};

// A run of kept pixels: columns [x0, x1) of row y.
struct RowRun {
  int x0 = 0, x1 = 0, y = 0;
  bool operator==(const RowRun&) const = default;
};

// Per channel the transparent range is [transparent, transparent +
// tolerance], capped at 255; a pixel whose three channels all lie in their
// ranges is cut away. Returns the maximal runs of the other pixels, rows
// from top to bottom, each row from left to right.
std::vector<RowRun> OpaqueRuns(const PixelView& pixels, uint32_t transparent, uint32_t tolerance);

// The union of the runs as rectangles (x0, y, x1 - x0, 1), combined in
// batches of kRegionBatch; null when there are no runs. `batches` (may be
// null) receives the number of batches made.
cairo_region_t* RegionFromRuns(const std::vector<RowRun>& runs, int* batches);

// Loads a bitmap file named by the game data ('\' separators, any case)
// below the current folder. The picture comes without alpha, as the skins
// are drawn opaque. Null when the file cannot be loaded; nothing is
// reported.
GdkPixbuf* LoadBitmapFile(const std::string& game_path);

// A new w x h picture without alpha, black, with the area (x, y, w, h) of
// `src` copied in where `src` has pixels. `src` may be null (all black).
// Null when w or h is not positive or the memory is not there.
GdkPixbuf* CopyBitmapArea(const GdkPixbuf* src, int x, int y, int w, int h);

// A region built from a bitmap, and the picture its owner paints from.
// UI thread only.
class bmp_region {
 public:
  bmp_region() = default;
  ~bmp_region();
  bmp_region(const bmp_region&) = delete;
  bmp_region& operator=(const bmp_region&) = delete;

  // Drops any region held before, then builds the region of `bitmap`
  // (OpaqueRuns, RegionFromRuns). 1 when a region came out, 0 when none
  // did (no bitmap, or every pixel transparent).
  int CreateFromBitmap(const GdkPixbuf* bitmap, uint32_t transparent, uint32_t tolerance);

  // The region, null until built; it stays owned by this object.
  cairo_region_t* Region() const { return region_; }
  // Batches combined by the last build.
  int Batches() const { return batches_; }

  // The picture to paint from; takes over the reference and drops the one
  // held before (null drops it).
  void SetPicture(GdkPixbuf* picture);
  GdkPixbuf* Picture() const { return picture_; }

 private:
  cairo_region_t* region_ = nullptr;
  int batches_ = 0;
  GdkPixbuf* picture_ = nullptr;
};

}  // namespace tessaril::launcher
