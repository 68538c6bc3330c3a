/*
 * Draws the page backgrounds and the program icon with cairo at run time and returns them as new
 * GdkPixbufs. BitmapResourceSize is the one table of known bitmap ids; LoadBitmapResource uses its
 * zero width to reject unknown ids. For a known id it paints into an image surface with that
 * page's painter and copies the surface into a pixbuf. Both page painters share the ground and the
 * left band and differ only in where their panels sit. All coordinates are fixed, so an id yields
 * the same pixels each time.
 */
#include "setup/setup_art.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

namespace tessaril::setup {

namespace {

// Paints the common ground of both pages: a cool vertical gradient, a thin
// diagonal line pattern and a soft light in the upper left corner.
void PaintGround(cairo_t* cr, int w, int h) {
  // A vertical gradient from a pale top colour to a slightly darker blue at the bottom edge.
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(sky, 0.0, 0.93, 0.95, 0.99);
  cairo_pattern_add_color_stop_rgb(sky, 1.0, 0.78, 0.84, 0.93);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);

  cairo_set_line_width(cr, 1.0);
  cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 0.35);
  // Each line rises from (x, h) to (x + h, 0), 9 pixels apart. Starting at x = -h lets lines that
  // begin left of the picture still cross its upper part. The 0.5 offset centres each 1-pixel line
  // on a pixel column.
  for (int x = -h; x < w; x += 9) {
    cairo_move_to(cr, x + 0.5, h);
    cairo_line_to(cr, x + h + 0.5, 0);
  }
  // A single stroke draws every line that was queued.
  cairo_stroke(cr);

  // The glow is centred at (40, 30) and fades from 75% white to transparent over a radius of 260
  // pixels.
  cairo_pattern_t* glow = cairo_pattern_create_radial(40, 30, 0, 40, 30, 260);
  cairo_pattern_add_color_stop_rgba(glow, 0.0, 1.0, 1.0, 1.0, 0.75);
  cairo_pattern_add_color_stop_rgba(glow, 1.0, 1.0, 1.0, 1.0, 0.0);
  cairo_set_source(cr, glow);
  cairo_paint(cr);
  cairo_pattern_destroy(glow);
}

// A rounded panel behind a group of controls.
void Panel(cairo_t* cr, double x, double y, double w, double h) {
  // The corner radius is 8. The four arcs run clockwise from the top-right corner, and the path is
  // closed.
  const double r = 8;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 0.55);
  // fill_preserve keeps the path so the same shape can then be outlined.
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 0.35, 0.45, 0.65, 0.6);
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);
}

// The left-hand band with a stylised emblem: three nested diamonds.
void Band(cairo_t* cr, double w, double h) {
  cairo_pattern_t* band = cairo_pattern_create_linear(0, 0, w, 0);
  cairo_pattern_add_color_stop_rgb(band, 0.0, 0.16, 0.24, 0.42);
  cairo_pattern_add_color_stop_rgb(band, 1.0, 0.30, 0.42, 0.64);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_set_source(cr, band);
  cairo_fill(cr);
  cairo_pattern_destroy(band);

  const double cx = w / 2, cy = 70;
  for (int i = 0; i < 3; ++i) {
    // The sizes are 34, 24 and 14, and alpha rises 0.45, 0.65, 0.85, so the inner diamonds are
    // more opaque.
    const double s = 34 - 10 * i;
    cairo_move_to(cr, cx, cy - s);
    cairo_line_to(cr, cx + s, cy);
    cairo_line_to(cr, cx, cy + s);
    cairo_line_to(cr, cx - s, cy);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0.95, 0.85, 0.45, 0.45 + 0.2 * i);
    cairo_set_line_width(cr, 2.0);
    cairo_stroke(cr);
  }
  cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 0.15);
  // Stripes 2 pixels high every 24 pixels from y = 130 down, inset 10 pixels on each side, all
  // filled at once.
  for (double y = 130; y < h; y += 24) {
    cairo_rectangle(cr, 10, y, w - 20, 2);
  }
  cairo_fill(cr);
}

void PaintSystemPage(cairo_t* cr, int w, int h) {
  PaintGround(cr, w, h);
  // Both pages use a band 126 pixels wide.
  Band(cr, 126, h);
  // Graphics, detail and sound groups (pixel positions of the page's
  // control groups).
  Panel(cr, 132, 4, 228, 156);
  Panel(cr, 150, 160, 170, 56);
  Panel(cr, 140, 228, 320, 124);
}

void PaintOptionPage(cairo_t* cr, int w, int h) {
  PaintGround(cr, w, h);
  Band(cr, 126, h);
  // Convenience, notices, effects and AI groups.
  Panel(cr, 152, 6, 300, 92);
  Panel(cr, 152, 106, 300, 104);
  Panel(cr, 152, 210, 300, 70);
  Panel(cr, 152, 286, 300, 52);
}

}  // namespace

BitmapSize BitmapResourceSize(int id) {
  switch (id) {
    case kBitmapSystemPage:
      return {573, 437};
    case kBitmapOptionPage:
      return {514, 437};
    default:
      return {};
  }
}

GdkPixbuf* LoadBitmapResource(int id) {
  const BitmapSize size = BitmapResourceSize(id);
  // An unknown id returns null before any surface is created.
  if (size.width == 0) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height);
  cairo_t* cr = cairo_create(surface);
  if (id == kBitmapSystemPage) {
    PaintSystemPage(cr, size.width, size.height);
  } else {
    PaintOptionPage(cr, size.width, size.height);
  }
  // The context is destroyed and the surface flushed before the pixels are copied out.
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // An RGB24 surface has no alpha, so the picture has none either.
  GdkPixbuf* picture = gdk_pixbuf_get_from_surface(surface, 0, 0, size.width, size.height);
  cairo_surface_destroy(surface);
  return picture;
}

GdkPixbuf* LoadIconResource(int id, int size) {
  // A size of zero or less also returns null.
  if (id != kIconProgram || size <= 0) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // The drawing uses a 32-unit grid; for example, a size of 64 doubles every coordinate.
  cairo_scale(cr, size / 32.0, size / 32.0);
  // A blue tile with the emblem's three diamonds.
  cairo_rectangle(cr, 1, 1, 30, 30);
  cairo_set_source_rgb(cr, 0.20, 0.30, 0.52);
  cairo_fill(cr);
  cairo_set_line_width(cr, 1.6);
  for (int i = 0; i < 3; ++i) {
    // The sizes are 13, 9 and 5, centred on (16, 16); all three are stroked together below.
    const double s = 13 - 4 * i;
    cairo_move_to(cr, 16, 16 - s);
    cairo_line_to(cr, 16 + s, 16);
    cairo_line_to(cr, 16, 16 + s);
    cairo_line_to(cr, 16 - s, 16);
    cairo_close_path(cr);
  }
  cairo_set_source_rgb(cr, 0.95, 0.85, 0.45);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  GdkPixbuf* picture = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return picture;
}

}  // namespace tessaril::setup
