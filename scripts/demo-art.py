#!/usr/bin/env python3
"""Draws the demo client's skin: the window bitmap, the button sheets, the
progress bar segment and the launcher icon.

    python3 scripts/demo-art.py OUT_DIR

writes OUT_DIR/skin/*.bmp (24-bit uncompressed BMP, as the launcher's
skins are) and OUT_DIR/Tessaril.png. Everything is drawn here from
rectangles, rounded rectangles, gradients and a 5x7 pixel font; the layout
matches demo/client/Corvane/LuaFiles514/Common/Common.lua.

Magenta (255, 0, 255) is the colour the launcher cuts away: the window
takes the outline of what is not magenta, and so does every button.
A button's sheet is at least as large as the window and holds the four
images of the button side by side at the button's own position: normal,
hover, pressed, disabled.
"""
import math
import os
import struct
import sys
import zlib

MAGENTA = (255, 0, 255)

WINDOW_W, WINDOW_H = 800, 600

# id name, rectangle, label, colour of the normal image; the same numbers
# as CreateButtons in Common.lua.
BUTTONS = [
    ("start.bmp", (600, 480, 160, 48), "START", (214, 148, 36)),
    ("setup.bmp", (440, 480, 140, 48), "SETTINGS", (70, 96, 150)),
    ("bar2.bmp", (40, 480, 140, 48), "HELP", (70, 96, 150)),
    ("min.bmp", (736, 14, 24, 24), "_", (60, 70, 110)),
    ("close.bmp", (764, 14, 24, 24), "X", (150, 50, 50)),
]

# 5x7 glyphs, one string of five columns per row, '#' lit.
FONT = {
    "A": [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "E": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"],
    "G": [" ####", "#    ", "#    ", "#  ##", "#   #", "#   #", " ####"],
    "H": ["#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "I": [" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "L": ["#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"],
    "N": ["#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"],
    "P": ["#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "],
    "R": ["#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"],
    "S": [" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "],
    "T": ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "],
    "X": ["#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"],
    "_": ["     ", "     ", "     ", "     ", "     ", "     ", "#####"],
    " ": ["     "] * 7,
}


class Canvas:
    """Rows of BGR bytes, the top row first."""

    def __init__(self, w, h, fill):
        self.w, self.h = w, h
        row = bytes((fill[2], fill[1], fill[0])) * w
        self.rows = [bytearray(row) for _ in range(h)]

    def span(self, y, x0, x1, rgb):
        if y < 0 or y >= self.h:
            return
        x0, x1 = max(0, x0), min(self.w, x1)
        if x1 > x0:
            self.rows[y][x0 * 3:x1 * 3] = bytes((rgb[2], rgb[1], rgb[0])) * (x1 - x0)

    def rect(self, x, y, w, h, rgb):
        for yy in range(y, y + h):
            self.span(yy, x, x + w, rgb)

    def rounded(self, x, y, w, h, r, color_of_row):
        """A rounded rectangle; color_of_row(t) gives the colour at t in [0, 1]
        from its top to its bottom."""
        for i in range(h):
            inset = 0
            dy = None
            if i < r:
                dy = r - i - 0.5
            elif i >= h - r:
                dy = i - (h - r) + 0.5
            if dy is not None:
                inset = int(round(r - math.sqrt(max(0.0, r * r - dy * dy))))
            self.span(y + i, x + inset, x + w - inset, color_of_row(i / max(1, h - 1)))

    def text(self, x, y, s, scale, rgb):
        for n, ch in enumerate(s):
            glyph = FONT[ch]
            for gy, line in enumerate(glyph):
                for gx, c in enumerate(line):
                    if c == "#":
                        self.rect(x + (n * 6 + gx) * scale, y + gy * scale, scale, scale, rgb)

    def centred_text(self, x, y, w, h, s, scale, rgb):
        tw = (len(s) * 6 - 1) * scale
        self.text(x + (w - tw) // 2, y + (h - 7 * scale) // 2, s, scale, rgb)

    def bmp(self):
        pad = (4 - self.w * 3 % 4) % 4
        body = b"".join(bytes(row) + b"\0" * pad for row in reversed(self.rows))
        header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
        info = struct.pack("<IiiHHIIiiII", 40, self.w, self.h, 1, 24, 0, len(body), 2835, 2835, 0, 0)
        return header + info + body


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def scaled(rgb, f):
    return tuple(max(0, min(255, int(c * f))) for c in rgb)


def draw_skin():
    c = Canvas(WINDOW_W, WINDOW_H, MAGENTA)
    # The frame: rounded corners are cut away, a thin light rim.
    c.rounded(0, 0, WINDOW_W, WINDOW_H, 24, lambda t: (96, 110, 170))
    c.rounded(2, 2, WINDOW_W - 4, WINDOW_H - 4, 22, lambda t: mix((28, 34, 70), (60, 30, 80), t))
    # Title band.
    c.rounded(14, 8, WINDOW_W - 28, 44, 12, lambda t: mix((48, 58, 110), (30, 36, 76), t))
    # The news panel (the web view covers its inside).
    c.rect(36, 66, 728, 398, (140, 150, 200))
    c.rect(38, 68, 724, 394, (240, 240, 246))
    # Under the buttons and the progress bar.
    c.rounded(30, 472, 740, 64, 10, lambda t: mix((22, 26, 54), (36, 30, 64), t))
    c.rounded(30, 536, 740, 52, 10, lambda t: mix((16, 18, 40), (24, 22, 48), t))
    return c


def draw_button(rect, label, base):
    x, y, w, h = rect
    sheet_w = max(WINDOW_W, x + 4 * w)
    sheet_h = max(WINDOW_H, y + h)
    c = Canvas(sheet_w, sheet_h, MAGENTA)
    radius = max(3, min(12, h // 4))
    # The largest pixel size up to 3 at which the label fits with a margin.
    scale = 3 if h >= 40 else 2
    while scale > 1 and (len(label) * 6 - 1) * scale > w - 16:
        scale -= 1
    states = [
        (base, (255, 255, 255), 0),                      # normal
        (scaled(base, 1.25), (255, 255, 230), 0),        # hover
        (scaled(base, 0.75), (230, 230, 230), 1),        # pressed: sunk by a pixel
        ((110, 110, 116), (170, 170, 176), 0),           # disabled
    ]
    for i, (face, ink, sink) in enumerate(states):
        left = x + i * w
        c.rounded(left, y, w, h, radius, lambda t: (20, 20, 30))
        c.rounded(left + 2, y + 2, w - 4, h - 4, max(1, radius - 2),
                  lambda t, f=face: mix(scaled(f, 1.2), scaled(f, 0.8), t))
        c.centred_text(left, y + sink, w, h, label, scale, ink)
    return c


def draw_segment():
    # One gauge segment: the bar draws its top-left (segment width) x (box
    # height) part; taller and wider than any use.
    c = Canvas(16, 48, MAGENTA)
    for yy in range(48):
        c.span(yy, 0, 16, mix((255, 214, 90), (214, 120, 20), yy / 47))
    return c


def png(width, height, pixels_rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(pixels_rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw_icon(size=48):
    # A gold diamond with a dark outline on a transparent ground.
    px = bytearray(size * size * 4)
    half = (size - 1) / 2
    for y in range(size):
        for x in range(size):
            d = abs(x - half) + abs(y - half)
            i = (y * size + x) * 4
            if d <= half - 3:
                px[i:i + 4] = bytes(mix((255, 226, 120), (196, 120, 20), y / (size - 1))) + b"\xff"
            elif d <= half:
                px[i:i + 4] = b"\x30\x20\x10\xff"
    return png(size, size, px)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: demo-art.py OUT_DIR")
    out = sys.argv[1]
    skin = os.path.join(out, "skin")
    os.makedirs(skin, exist_ok=True)
    files = {"main.bmp": draw_skin(), "bar.bmp": draw_segment()}
    for name, rect, label, base in BUTTONS:
        files[name] = draw_button(rect, label, base)
    for name, canvas in files.items():
        with open(os.path.join(skin, name), "wb") as f:
            f.write(canvas.bmp())
    with open(os.path.join(out, "Tessaril.png"), "wb") as f:
        f.write(draw_icon())


if __name__ == "__main__":
    main()
