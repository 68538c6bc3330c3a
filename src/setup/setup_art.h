// The settings tool's bitmaps: the backgrounds of its two pages.
//
// The artwork is drawn by this code (gradients, a side panel and a line
// pattern), so the program ships no image files. The sizes and the pixel
// format are fixed: each page paints its bitmap unchanged at its own size.
//
//   133  System page background  573 x 437, 24 bits per pixel
//   138  Option page background  514 x 437, 24 bits per pixel
//
// and the program icon (128), drawn at the size asked for.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tessaril::setup {

inline constexpr int kBitmapSystemPage = 133;
inline constexpr int kBitmapOptionPage = 138;
inline constexpr int kIconProgram = 128;

struct BitmapSize {
  int width = 0;
  int height = 0;
};

// The size of bitmap `id`; {0, 0} for an id the program does not carry.
BitmapSize BitmapResourceSize(int id);

// A new RGB picture without alpha (8 bits per sample, 3 samples) of bitmap
// `id`, or null for an id the program does not carry. The caller owns the
// reference. The same id always gives the same pixels.
GdkPixbuf* LoadBitmapResource(int id);

// A new RGBA picture of icon `id` at `size` x `size` pixels, or null for an
// id the program does not carry. The caller owns the reference.
GdkPixbuf* LoadIconResource(int id, int size);

}  // namespace tessaril::setup
