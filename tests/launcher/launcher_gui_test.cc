// The launcher's window on GTK.
//
// Region building runs without a display. The window tests start an Xvfb of
// their own (once per process), build the window from scripts and skins
// made here, drive it with XTest and read back what the screen shows.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "gui_test_util.h"
#include "launcher/ui/bmp_region.h"
#include "launcher/ui/gtk_frontend.h"
#include "launcher/ui/progress_wnd.h"
#include "launcher/ui/tessaril_dlg.h"
#include "launcher_test_util.h"
#include "platform/gtk_message_boxes.h"
#include "platform/gtk_ui_thread.h"
#include "support/servers.h"

// X last: its macros (None, Bool, Status) clash with GoogleTest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

// Declared here for the program test, which copies this process's environment (DISPLAY and the XDG
// folders that EnsureGtk set) into the child it spawns.
extern char** environ;

namespace tessaril::launcher {
namespace {

using testing::PumpFor;
using testing::PumpUntil;
using testing::Shot;
using testing::ShotWhen;

// ---- Regions from pixels (no display) ----

// A picture from rows of letters: '.' magenta, 'g' magenta with green 16,
// 'G' magenta with green 17, 'X' dark blue.
GdkPixbuf* Pattern(const std::vector<std::string>& rows, bool alpha = false) {
  // Width comes from the first row, so `rows` must be non-empty and every row as long as the
  // first. A shorter row would be read past its end.
  const int w = static_cast<int>(rows[0].size());
  const int h = static_cast<int>(rows.size());
  // With `alpha` the picture has four channels and otherwise three; the loop reads the channel
  // count rather than assuming one, so the same offsets serve both.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
  const int n = gdk_pixbuf_get_n_channels(p);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows are `rowstride` bytes apart, which can be more than w * n, so the offset uses the
      // stride and not the width.
      guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * n;
      const char c = rows[y][x];
      // Only the three letters named above have their own colour; any other letter, not only 'X',
      // gives the dark blue.
      const uint32_t rgb = c == '.' ? 0xFF00FF : c == 'g' ? 0xFF10FF : c == 'G' ? 0xFF11FF : 0x603010;
      px[0] = RedOf(rgb);
      px[1] = GreenOf(rgb);
      px[2] = BlueOf(rgb);
      // The value changes along the row and wraps through the guchar cast, so a matcher that read
      // the fourth byte would see a different value in each column.
      if (alpha) px[3] = static_cast<guchar>(x * 37);  // never looked at
    }
  }
  return p;
}

// The view borrows the picture's bytes and copies nothing, so it is usable only while `p` is
// alive.
PixelView ViewOf(const GdkPixbuf* p) {
  return {gdk_pixbuf_read_pixels(p), gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p),
          gdk_pixbuf_get_rowstride(p), gdk_pixbuf_get_n_channels(p)};
}

// The tests compare rectangles by index, so they depend on the order cairo hands them out: bands
// from top to bottom, left to right within a band.
std::vector<cairo_rectangle_int_t> RectanglesOf(const cairo_region_t* region) {
  std::vector<cairo_rectangle_int_t> out(cairo_region_num_rectangles(region));
  for (size_t i = 0; i < out.size(); ++i) cairo_region_get_rectangle(region, static_cast<int>(i), &out[i]);
  return out;
}

// One table row: the picture as letter rows and the expected runs, each written as {first column,
// column past the end, row}.
struct RunCase {
  const char* name;
  std::vector<std::string> rows;
  std::vector<RowRun> runs;
};

// Each case runs twice, with and without alpha, so the run finder must give the same runs for
// three and for four channels.
TEST(RegionRuns, CutAwayTheMagentaRangeRowByRow) {
  const RunCase cases[] = {
      {"all magenta, green up to 16", {"..g.", "gggg", "...."}, {}},
      {"green 17 is kept", {"gG.G"}, {{1, 2, 0}, {3, 4, 0}}},
      {"runs reach both row ends", {"XX.X", "XXXX", "X..."}, {{0, 2, 0}, {3, 4, 0}, {0, 4, 1}, {0, 1, 2}}},
      {"rows from the top", {"....", ".XX.", "...X"}, {{1, 3, 1}, {3, 4, 2}}},
      {"one pixel", {"X"}, {{0, 1, 0}}},
  };
  for (const RunCase& c : cases) {
    for (bool alpha : {false, true}) {
      GdkPixbuf* p = Pattern(c.rows, alpha);
      EXPECT_EQ(OpaqueRuns(ViewOf(p), kTransparentColor, kTransparentTolerance), c.runs)
          << c.name << (alpha ? " (with alpha)" : "");
      bmp_region region;
      // CreateFromBitmap is expected to return 1 when any pixel is kept and 0 when the whole
      // picture is cut. In the latter case the region stays null, as the next check shows.
      EXPECT_EQ(region.CreateFromBitmap(p, kTransparentColor, kTransparentTolerance), c.runs.empty() ? 0 : 1)
          << c.name;
      EXPECT_EQ(region.Region() == nullptr, c.runs.empty()) << c.name;
      // Each pass made its own picture, so each pass releases it.
      g_object_unref(p);
    }
  }
}

TEST(RegionRuns, ChannelsAreComparedInMemoryOrderWithCappedRanges) {
  // First byte against red, second green, third blue.
  const uint8_t px[] = {
      255, 0,  255,  // magenta: cut
      254, 0,  255,  // red one below: kept
      255, 0,  254,  // blue one below: kept
      255, 16, 255,  // cut
      255, 17, 255,  // kept
      0,   0,  0,    // padding of the row, never looked at
  };
  // The stride is the full 18 bytes while 5 pixels of 3 bytes use 15, so the last three bytes of
  // the array sit in the row's padding.
  PixelView view{px, 5, 1, sizeof px, 3};
  // Pixel 0 is magenta and cut; pixels 1 and 2 are each one step off in a channel with no
  // tolerance and form the run 1 to 3; pixel 3 has green 16 and is cut; pixel 4 has green 17 and
  // is kept.
  EXPECT_EQ(OpaqueRuns(view, kTransparentColor, kTransparentTolerance),
            (std::vector<RowRun>{{1, 3, 0}, {4, 5, 0}}));

  // Ranges are capped at 255: 0xF8 + 0x10 covers 248 to 255.
  const uint8_t white[] = {255, 255, 255, 247, 255, 255};
  PixelView w{white, 2, 1, 6, 3};
  // With the colour 0xF8 in every channel and a tolerance of 0x10, each channel's range would run
  // to 0x108; capped, it is 248 to 255. Pixel 0 (255, 255, 255) is cut, and pixel 1 (red 247)
  // falls below the range and is kept.
  EXPECT_EQ(OpaqueRuns(w, Rgb(0xF8, 0xF8, 0xF8), kTransparentTolerance), (std::vector<RowRun>{{1, 2, 0}}));
  // Tolerance per channel: only green may vary here.
  EXPECT_EQ(OpaqueRuns(w, Rgb(0xFF, 0xF0, 0xFF), Rgb(0, 0x10, 0)), (std::vector<RowRun>{{1, 2, 0}}));

  // Rows are `stride` apart; bytes between rows are not pixels.
  const uint8_t strided[] = {255, 0, 255, 9, 9, 9, 9, 9,  //
                             1,   2, 3,   255, 0, 255, 9, 9};
  // Width 1, height 2, stride 8. Row 0's only pixel is magenta and cut. Row 1 begins at byte 8
  // with (1, 2, 3), which is kept, giving {0, 1, 1}; the magenta at bytes 11 to 13 lies past the
  // row's width and must be ignored.
  PixelView s{strided, 1, 2, 8, 3};
  EXPECT_EQ(OpaqueRuns(s, kTransparentColor, kTransparentTolerance), (std::vector<RowRun>{{0, 1, 1}}));
}

// Rows 0 and 1 give identical runs, so the region is expected to merge them into rectangles two
// pixels high. With the single run of row 2 that makes three rectangles from five runs.
TEST(RegionRuns, SmallPatternGivesExactRectangles) {
  GdkPixbuf* p = Pattern({
      "XX.XX",
      "XX.XX",
      ".XXX.",
  });
  const auto runs = OpaqueRuns(ViewOf(p), kTransparentColor, kTransparentTolerance);
  EXPECT_EQ(runs, (std::vector<RowRun>{{0, 2, 0}, {3, 5, 0}, {0, 2, 1}, {3, 5, 1}, {1, 4, 2}}));
  bmp_region region;
  ASSERT_EQ(region.CreateFromBitmap(p, kTransparentColor, kTransparentTolerance), 1);
  // Five runs fit easily in one batch of at most 2000.
  EXPECT_EQ(region.Batches(), 1);
  const auto rects = RectanglesOf(region.Region());
  ASSERT_EQ(rects.size(), 3u);
  auto same = [](cairo_rectangle_int_t a, cairo_rectangle_int_t b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  EXPECT_TRUE(same(rects[0], {0, 0, 2, 2}));
  EXPECT_TRUE(same(rects[1], {3, 0, 2, 2}));
  EXPECT_TRUE(same(rects[2], {1, 2, 3, 1}));
  // Column 2 is cut in rows 0 and 1, but in row 2 it lies inside the run 1 to 4.
  EXPECT_FALSE(cairo_region_contains_point(region.Region(), 2, 0));
  EXPECT_TRUE(cairo_region_contains_point(region.Region(), 2, 2));
  g_object_unref(p);
}

// The expected batch count is the run count divided by 2000, rounded up: 2000 gives 1, 2001 gives
// 2, 4000 gives 2 and 4001 gives 3.
TEST(RegionRuns, RectanglesAreUnitedInBatchesOf2000) {
  struct Case {
    int runs;
    int batches;
  };
  for (const Case c : {Case{1, 1}, Case{2000, 1}, Case{2001, 2}, Case{3000, 2}, Case{4000, 2}, Case{4001, 3}}) {
    // One row of alternating kept and cut pixels: one run per kept pixel.
    std::vector<uint8_t> row(static_cast<size_t>(c.runs) * 2 * 3, 0);
    for (int i = 0; i < c.runs; ++i) {
      row[(2 * i + 1) * 3] = 255;
      row[(2 * i + 1) * 3 + 2] = 255;
    }
    PixelView view{row.data(), c.runs * 2, 1, static_cast<int>(row.size()), 3};
    const auto runs = OpaqueRuns(view, kTransparentColor, kTransparentTolerance);
    ASSERT_EQ(runs.size(), static_cast<size_t>(c.runs));
    // Starting at -1 shows whether RegionFromRuns wrote the count at all.
    int batches = -1;
    cairo_region_t* region = RegionFromRuns(runs, &batches);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(batches, c.batches) << c.runs << " runs";
    EXPECT_EQ(cairo_region_num_rectangles(region), c.runs) << "no run lost at a batch edge";
    // The last run sits at column 2 * (runs - 1) and the pixel after it is cut, so both edges of
    // the final batch are checked.
    EXPECT_TRUE(cairo_region_contains_point(region, 2 * (c.runs - 1), 0));
    EXPECT_FALSE(cairo_region_contains_point(region, 2 * (c.runs - 1) + 1, 0));
    cairo_region_destroy(region);
  }
  int batches = -1;
  // An empty run list gives no region and a batch count of 0.
  EXPECT_EQ(RegionFromRuns({}, &batches), nullptr);
  EXPECT_EQ(batches, 0);
}

// The area starts at source (1, -1) and is 3 x 3. Copy row 0 is source row -1, all outside and
// black: {0, 3, 0}. Copy row 1 is source row 0, where column 0 is the source's magenta (1, 0) and
// the rest is black: {1, 3, 1}. Copy row 2 starts at the kept (1, 1): {0, 3, 2}.
TEST(RegionRuns, CopiedAreaIsBlackWhereTheSourceEnds) {
  GdkPixbuf* src = Pattern({"X.", ".X"});
  GdkPixbuf* copy = CopyBitmapArea(src, 1, -1, 3, 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(gdk_pixbuf_get_has_alpha(copy));
  // Source (1, 0) is magenta, (1, 1) kept; the rest lies outside: black.
  const auto runs = OpaqueRuns(ViewOf(copy), kTransparentColor, kTransparentTolerance);
  EXPECT_EQ(runs, (std::vector<RowRun>{{0, 3, 0}, {1, 3, 1}, {0, 3, 2}}));
  g_object_unref(copy);
  g_object_unref(src);
  // A null source still gives a picture of the asked size, all black, so one run spans its single
  // row.
  GdkPixbuf* none = CopyBitmapArea(nullptr, 0, 0, 2, 1);
  EXPECT_EQ(OpaqueRuns(ViewOf(none), kTransparentColor, kTransparentTolerance), (std::vector<RowRun>{{0, 2, 0}}));
  g_object_unref(none);
  // A zero or negative width or height gives no picture at all.
  EXPECT_EQ(CopyBitmapArea(nullptr, 0, 0, 0, 5), nullptr);
  EXPECT_EQ(CopyBitmapArea(nullptr, 0, 0, 5, -1), nullptr);
}

TEST(RegionRuns, LargeSkinNeedsManyBatchesAndLosesNoRun) {
  // 1024 x 768 with a magenta column every 16 pixels: 64 runs a row,
  // 49152 in all, which is 25 batches of at most 2000.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1024, 768);
  // gdk_pixbuf_fill takes 0xRRGGBBAA, so this fills with red 0x20, green 0x40, blue 0x60, far from
  // magenta and kept everywhere.
  gdk_pixbuf_fill(p, 0x20406000);
  const int stride = gdk_pixbuf_get_rowstride(p);
  for (int y = 0; y < 768; ++y) {
    // Columns 15, 31, …, 1023 become magenta, which leaves the kept runs [16k, 16k + 15) in every
    // row.
    for (int x = 15; x < 1024; x += 16) {
      guchar* px = gdk_pixbuf_get_pixels(p) + y * stride + x * 3;
      px[0] = 255;
      px[1] = 0;
      px[2] = 255;
    }
  }
  bmp_region region;
  ASSERT_EQ(region.CreateFromBitmap(p, kTransparentColor, kTransparentTolerance), 1);
  EXPECT_EQ(region.Batches(), 25);
  // The rows' runs merge into 64 columns 15 wide and 768 high.
  const auto rects = RectanglesOf(region.Region());
  ASSERT_EQ(rects.size(), 64u);
  for (size_t i = 0; i < rects.size(); ++i) {
    // Rectangle i covers columns 16i to 16i + 14, the part left of the i-th magenta column.
    EXPECT_EQ(rects[i].x, static_cast<int>(i) * 16);
    EXPECT_EQ(rects[i].y, 0);
    EXPECT_EQ(rects[i].width, 15);
    EXPECT_EQ(rects[i].height, 768);
  }
  g_object_unref(p);
}

TEST(DisplayTextTest, Utf8StaysAndCp949IsConverted) {
  EXPECT_EQ(platform::DisplayText("Patch 3"), "Patch 3");
  EXPECT_EQ(platform::DisplayText("\xed\x95\x9c"), "\xed\x95\x9c");     // 한 in UTF-8
  EXPECT_EQ(platform::DisplayText("\xc7\xd1\xb1\xdb"), "\xed\x95\x9c\xea\xb8\x80");  // 한글 in CP949
  // The lone byte 0xFF is neither valid UTF-8 nor usable CP949, and the test expects it to come
  // back as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(platform::DisplayText("a\xff"), "a\xef\xbf\xbd");
}

// ---- The window ----

constexpr int kW = 480, kH = 300;
constexpr uint32_t kBody = Rgb(32, 64, 96);
constexpr uint32_t kKeptPink = Rgb(255, 17, 255);
constexpr uint32_t kSegment = Rgb(0, 0, 255);
constexpr uint32_t kWhite = Rgb(255, 255, 255);
// Written as a raw number rather than through Rgb; all three channels are equal, so the channel
// order does not matter.
constexpr uint32_t kFrameGrey = 0xC0C0C0;
constexpr uint32_t kYellow = Rgb(255, 255, 0);
// The colour of a button whose bitmap file is missing.
constexpr uint32_t kBlack = 0;

// The four state images of a button sheet, in the order the tests use: normal, hover, pressed,
// disabled.
struct StateColours {
  uint32_t c[4];
};
constexpr StateColours kRed{{Rgb(200, 0, 0), Rgb(0, 200, 0), Rgb(0, 0, 200), Rgb(128, 128, 128)}};
constexpr StateColours kTeal{{Rgb(0, 150, 150), Rgb(0, 100, 100), Rgb(0, 50, 50), Rgb(100, 100, 100)}};
constexpr StateColours kOlive{{Rgb(150, 150, 0), Rgb(100, 100, 0), Rgb(50, 50, 0), Rgb(90, 90, 90)}};
constexpr StateColours kPlum{{Rgb(150, 0, 150), Rgb(110, 0, 110), Rgb(70, 0, 70), Rgb(60, 60, 60)}};

// The main script: a 480 x 300 skin, a progress bar 401 wide, two buttons
// and one text. Tests append what they change.
const char* kCommon = R"(
MainFrameInfo = { w = 480, h = 300, SkinName = 'Skin\\Main.bmp' }
ProgressBarInfo = { x = 40, y = 220, w = 401, h = 40, r = 255, g = 255, b = 0, SkinName = 'Skin\\Seg.bmp',
                    fontType = 'DejaVu Serif', fontsize = 120, gagepoint = 16 }
g_log = ''
function Log(s) g_log = g_log .. s .. ';' end
function SetServerType(t) end
function AddGameExecuteArgForWeb(a) end
function CreateButtons()
  C_CreateButton(-1, 100, 100, 60, 30, 0, 'Start the game', 'Skin\\Start.bmp', 1)
  C_CreateButton(5, 100, 160, 60, 30, 1, 'Five', 'Skin\\Five.bmp', 1)
end
function CreateTextInfos() C_AddTextList(20, 50, 'Tessaril', 'DejaVu Sans', 20, 255, 255, 0) end
function ExecuteGame() Log('ExecuteGame') end
function ExecuteButton(id) Log('ExecuteButton ' .. id) end
function EnableGameStartButtons(f) Log('Enable ' .. f); C_EnableButton(-1, f) end
function SetButton(id, f) C_EnableButton(id, f) end
)";

// Window tests share one Xvfb and GTK for the whole process; each test writes its own skins and
// scripts into the client folder and builds a new front-end and dialog.
class WindowTest : public testing::ClientFolderTest {
 protected:
  // The bitmaps are written under lower-case "skin/" while the scripts name 'Skin\\…', so these
  // tests also need the lookup to find files whatever the folder's case.
  void SetUp() override {
    testing::EnsureGtk();
    ClientFolderTest::SetUp();
    // The skin: magenta cut at the top left, a band of magenta with green
    // 16 at the right (also cut), and a strip with green 17 (kept).
    GdkPixbuf* skin = testing::SolidPicture(kW, kH, kBody);
    // This gives the outline the shape tests expect: a 60 x 40 corner and a 30-wide band down the
    // right edge cut away; a 100 x 20 strip at the bottom left, whose green 17 lies just outside
    // the tolerance, stays.
    testing::FillArea(skin, 0, 0, 60, 40, kTransparentColor);
    testing::FillArea(skin, 450, 0, 30, kH, Rgb(255, 16, 255));
    testing::FillArea(skin, 0, 280, 100, 20, kKeptPink);
    testing::WriteBmp(Path("skin/main.bmp"), skin);
    testing::WriteBmp(Path("skin/seg.bmp"), testing::SolidPicture(10, 40, kSegment));
    WriteSheet("skin/start.bmp", 100, 100, 60, 30, kRed);
    WriteSheet("skin/five.bmp", 100, 160, 60, 30, kTeal);
    // Every test starts with a fresh front-end; tests that need a second window call NewFrontend
    // again and then Open.
    NewFrontend();
  }

  // The dialog goes first because it was built on `*frontend_`. The short pump lets GTK handle the
  // destroyed widgets before the folder is removed.
  void TearDown() override {
    dlg_.reset();
    frontend_.reset();
    PumpFor(5);
    ClientFolderTest::TearDown();
  }

  // The dialog is reset before the front-end it refers to, for the same reason as in TearDown.
  void NewFrontend() {
    dlg_.reset();
    frontend_.reset();
    frontend_ = std::make_unique<GtkFrontend>();
    platform::SetBoxes(&boxes_);  // script errors are recorded, not shown
    // Links are recorded in `opened_` instead of being opened in a browser, so tests can check
    // them.
    frontend_->SetUrlOpener([this](const std::string& url) { opened_.push_back(url); });
  }

  // A button sheet of the window's size: magenta, with the four state
  // images at (x + i * w, y), each with a cut 8 x 8 corner at its top left.
  void WriteSheet(const std::string& rel, int x, int y, int w, int h, const StateColours& colours) {
    // The sheet has the window's size and places each state image at its button's window position.
    // Anything not painted stays magenta, so only the four images are kept.
    GdkPixbuf* sheet = testing::SolidPicture(kW, kH, kTransparentColor);
    for (int i = 0; i < 4; ++i) {
      testing::FillArea(sheet, x + i * w, y, w, h, colours.c[i]);
      // The 8 x 8 corner cut from each state image lets the tests check that a button's outline
      // follows its bitmap.
      testing::FillArea(sheet, x + i * w, y, 8, 8, kTransparentColor);
    }
    testing::WriteBmp(Path(rel), sheet);
  }

  // Writes the scripts, runs the initialisation, and waits until the
  // window is on screen and the patch run (which has no server) ended.
  bool Open(const std::string& extra = "", const std::string& local = "g_nation_type = 0\ng_reg_path = 'Path'") {
    // `extra` comes after the common script, so its definitions replace earlier ones or change the
    // tables built above.
    Put("Corvane/LuaFiles514/Common/Common.lua", std::string(kCommon) + extra);
    Put("Corvane/LuaFiles514/Local/Local.lua", local);
    // The pointer waits away from where the window comes, wherever the
    // previous test left it.
    testing::PointerTo(0, 0);
    // An empty string goes where launch arguments would be, so no protocol launch is involved.
    dlg_ = std::make_unique<CTessarilDlg>(*frontend_, engine_, registry_, "", dir_.path());
    const bool ok = dlg_->OnInitDialog();
    // After a failed initialisation the front-end is told, so it can still put up a window.
    if (!ok) frontend_->OnInitFailed();
    if (ok) {
      // The patch run has no server to reach; waiting for its end keeps worker updates from
      // landing in the middle of a test.
      EXPECT_TRUE(PumpUntil([&] { return frontend_->RunEnded(); }, 10000)) << "the run ends";
      PumpFor(10);  // the worker's last steps after telling the window
    }
    GtkWidget* window = GTK_WIDGET(frontend_->Window());
    EXPECT_NE(window, nullptr);
    if (window == nullptr) return false;
    EXPECT_TRUE(PumpUntil([&] {
      GdkWindow* w = gtk_widget_get_window(window);
      return w != nullptr && gdk_window_is_viewable(w);
    }));
    // Later window coordinates are turned into screen coordinates through `wx_` and `wy_`.
    testing::OriginOf(window, &wx_, &wy_);
    if (ok) {
      // The first paint has happened once the skin shows.
      ShotWhen(wx_, wy_, kW, kH, [](const Shot& s) { return s.At(300, 150) == kBody; });
    }
    return ok;
  }

  // What the screen shows at window coordinates, once `check` holds.
  Shot WindowShot(const std::function<bool(const Shot&)>& check = [](const Shot&) { return true; }) {
    return ShotWhen(wx_, wy_, kW, kH, check);
  }
  // ShotWhen returns its last picture after the timeout, so on a mismatch this returns the actual
  // colour and the failure message shows it.
  uint32_t PixelWhenSettled(int x, int y, uint32_t expected) {
    return WindowShot([&](const Shot& s) { return s.At(x, y) == expected; }).At(x, y);
  }

  void MoveTo(int x, int y) { testing::PointerTo(wx_ + x, wy_ + y); }
  void ClickAt(int x, int y) {
    MoveTo(x, y);
    testing::ButtonDown();
    testing::ButtonUp();
  }
  // The common script's Log appends to the Lua global g_log, and this reads that global back.
  std::string Log() { return dlg_->Host().GetGlobalString("g_log"); }
  Window Xid() { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(frontend_->Window()))); }
  ::Display* XDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

  // The window's shape of `kind` (ShapeBounding, ShapeInput) as a region.
  cairo_region_t* ShapeOf(int kind) {
    // The X rectangles are merged into a cairo region so comparisons do not depend on how the
    // server splits the shape. The caller destroys the region.
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(XDisplay(), Xid(), kind, &count, &ordering);
    cairo_region_t* region = cairo_region_create();
    for (int i = 0; i < count; ++i) {
      cairo_rectangle_int_t r{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
      cairo_region_union_rectangle(region, &r);
    }
    // XShapeGetRectangles can return null when there are no rectangles, so the list is freed only
    // when present.
    if (rects != nullptr) XFree(rects);
    return region;
  }

  // Sends the WM_DELETE_WINDOW client message that a window manager sends for its close action.
  void SendDeleteWindow() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = Xid();
    e.xclient.message_type = XInternAtom(XDisplay(), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(XDisplay(), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(XDisplay(), Xid(), False, NoEventMask, &e);
    XFlush(XDisplay());
  }

  // at() throws on an index past the list, so a missing button fails the test instead of reading
  // out of range.
  CBmpButton& Button(size_t i) { return *frontend_->ButtonList().at(i); }
  // State changes arrive through events, so the check pumps for up to 2 s instead of reading once.
  static bool StateBecomes(const CBmpButton& b, int state) {
    return PumpUntil([&] { return b.GetState() == state; }, 2000);
  }
  bool LogBecomes(const std::string& expected) {
    return PumpUntil([&] { return Log() == expected; }, 2000);
  }

  // Declared before `registry_` because the registry is built from this folder's path, and members
  // are initialised in declaration order.
  testing::TempDir reg_dir_;
  platform::FileRegistry registry_{reg_dir_.path()};
  patch::CPatchEngine engine_{patch::UiLanguage::kEnglishUS};
  std::unique_ptr<GtkFrontend> frontend_;
  // Declared after `frontend_`, so on destruction the dialog goes before the front-end it uses.
  std::unique_ptr<CTessarilDlg> dlg_;
  std::vector<std::string> opened_;
  int wx_ = 0, wy_ = 0;
};

TEST_F(WindowTest, TakesTheSkinsOutlineAndShowsTheDesktopWhereItIsMagenta) {
  // The centred position assumes a 1280 x 1024 screen. The desktop is captured before the window
  // exists, for comparison in the cut areas later.
  const int x = (1280 - kW) / 2, y = (1024 - kH) / 2;
  const Shot desktop(x, y, kW, kH);
  ASSERT_TRUE(Open());
  GtkWindow* window = frontend_->Window();
  EXPECT_STREQ(gtk_window_get_title(window), "Corvane");
  GList* icons = gtk_window_get_icon_list(window);
  EXPECT_NE(icons, nullptr) << "a drawn icon without an icon file";
  g_list_free(icons);
  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_EQ(wx_, x) << "centred";
  EXPECT_EQ(wy_, y);
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);

  // The shape and the input shape: everything but the two cut areas.
  cairo_rectangle_int_t all{0, 0, kW, kH}, corner{0, 0, 60, 40}, band{450, 0, 30, kH};
  // Expected shape: the full window minus the cut corner and the band. The kept pink strip stays
  // part of it.
  cairo_region_t* expected = cairo_region_create_rectangle(&all);
  cairo_region_subtract_rectangle(expected, &corner);
  cairo_region_subtract_rectangle(expected, &band);
  for (int kind : {ShapeBounding, ShapeInput}) {
    cairo_region_t* shape = ShapeOf(kind);
    EXPECT_TRUE(cairo_region_equal(shape, expected)) << "shape kind " << kind;
    cairo_region_destroy(shape);
  }
  cairo_region_destroy(expected);
  // The skin has 300 rows. Rows 0 to 39 hold one run (60 to 450) and every later row one run (0 to
  // 450): 300 runs, one batch.
  EXPECT_EQ(frontend_->Skin().Batches(), 1);

  const Shot shot = WindowShot([](const Shot& s) { return s.Count(kYellow, 20, 50, 150, 40) > 30; });
  shot.Save("window-shape");
  EXPECT_EQ(shot.At(300, 150), kBody);
  EXPECT_EQ(shot.At(50, 290), kKeptPink) << "green 17 is not cut";
  // Two points inside the cut corner, including its far pixel (59, 39), and two inside the right
  // band, one at the window's last pixel.
  for (auto [px, py] : {std::pair{5, 5}, {59, 39}, {455, 10}, {479, 299}}) {
    EXPECT_EQ(shot.At(px, py), desktop.At(px, py)) << "the desktop shows at " << px << "," << py;
    EXPECT_NE(shot.At(px, py), kBody);
  }
  // The text "Tessaril" in 20 pt yellow at (20, 50): at 96 dpi its letters
  // stand between y 50 and 50 + 27 or so.
  EXPECT_GT(shot.Count(kYellow, 20, 50, 150, 40), 30);
  EXPECT_EQ(shot.Count(kYellow, 20, 90, 150, 10), 0) << "nothing below the text's line";
  EXPECT_EQ(shot.Count(kYellow, 0, 0, 20, kH), 0) << "nothing left of x";

  // Without HtmlViewInfo the news view has no area.
  ASSERT_TRUE(PumpUntil([&] { return frontend_->WebView() != nullptr; }));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(frontend_->WebView())));
}

TEST_F(WindowTest, TextsAddedLaterAppearAtTheNextRepaintAndAreNeverCleared) {
  ASSERT_TRUE(Open("function AddMore() C_AddTextList(250, 120, 'More', 'DejaVu Sans', 16, 0, 255, 255) end"));
  ASSERT_EQ(frontend_->Texts().size(), 1u);
  ASSERT_TRUE(dlg_->Host().CallFunction("AddMore", ""));
  ASSERT_TRUE(dlg_->Host().CallFunction("AddMore", ""));
  // The two calls each add an entry, giving three texts in all.
  EXPECT_EQ(frontend_->Texts().size(), 3u) << "each call adds a copy";
  const Shot shot = WindowShot([](const Shot& s) { return s.Count(Rgb(0, 255, 255), 250, 120, 100, 30) > 10; });
  EXPECT_GT(shot.Count(Rgb(0, 255, 255), 250, 120, 100, 30), 10);
  EXPECT_GT(shot.Count(kYellow, 20, 50, 150, 40), 30) << "the earlier text stays";
}

TEST_F(WindowTest, ButtonImagesFollowHoverPressAndRelease) {
  ASSERT_TRUE(Open());
  ASSERT_EQ(frontend_->ButtonList().size(), 2u);
  CBmpButton& start = Button(0);
  // (130, 115) lies inside the start button, which covers 100 to 160 across and 100 to 130 down.
  const int cx = 130, cy = 115;
  MoveTo(300, 150);
  EXPECT_EQ(PixelWhenSettled(cx, cy, kRed.c[0]), kRed.c[0]);
  // The cut corner shows the skin and takes no mouse.
  EXPECT_EQ(PixelWhenSettled(102, 102, kBody), kBody);
  MoveTo(102, 102);
  PumpFor(50);
  EXPECT_EQ(start.GetState(), CBmpButton::kNormal);

  MoveTo(cx, cy);
  EXPECT_TRUE(StateBecomes(start, CBmpButton::kHover));
  EXPECT_EQ(PixelWhenSettled(cx, cy, kRed.c[1]), kRed.c[1]) << "hover image";
  GdkCursor* cursor = gdk_window_get_cursor(gtk_widget_get_window(start.Widget()));
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(gdk_cursor_get_cursor_type(cursor), GDK_HAND2);
  WindowShot().Save("button-hover");

  testing::ButtonDown();
  EXPECT_TRUE(StateBecomes(start, CBmpButton::kPressed));
  EXPECT_EQ(PixelWhenSettled(cx, cy, kRed.c[2]), kRed.c[2]) << "pressed image";
  // Leaving while pressed shows the normal image, and coming back in before release restores the
  // pressed state. The release then counts as a click.
  MoveTo(300, 150);  // out while pressed
  EXPECT_TRUE(StateBecomes(start, CBmpButton::kNormal));
  EXPECT_EQ(PixelWhenSettled(cx, cy, kRed.c[0]), kRed.c[0]);
  MoveTo(cx + 5, cy);  // and back in
  EXPECT_TRUE(StateBecomes(start, CBmpButton::kPressed));
  testing::ButtonUp();
  EXPECT_TRUE(LogBecomes("ExecuteGame;")) << "pressed, out, in, released: a click; " << Log();
  EXPECT_EQ(start.GetState(), CBmpButton::kNormal) << "normal after the click while still over it";
  EXPECT_EQ(PixelWhenSettled(cx, cy, kRed.c[0]), kRed.c[0]);
  // A click leaves the button normal even with the pointer on it; the next move sets hover again.
  MoveTo(cx + 6, cy + 1);
  EXPECT_TRUE(StateBecomes(start, CBmpButton::kHover)) << "the next move shows the hover image";

  // Released outside: no click.
  testing::ButtonDown();
  MoveTo(300, 150);
  testing::ButtonUp();
  PumpFor(50);
  EXPECT_EQ(Log(), "ExecuteGame;");
  EXPECT_EQ(start.GetState(), CBmpButton::kNormal);
  cursor = gdk_window_get_cursor(gtk_widget_get_window(start.Widget()));
  // No cursor set on the button's window means the parent's arrow shows again.
  EXPECT_EQ(cursor, nullptr) << "the arrow again after leaving";

  // Another id goes to ExecuteButton; a plain click has no move in between.
  ClickAt(130, 175);
  EXPECT_TRUE(LogBecomes("ExecuteGame;ExecuteButton 5;")) << Log();
  ClickAt(130, 175);
  EXPECT_TRUE(LogBecomes("ExecuteGame;ExecuteButton 5;ExecuteButton 5;")) << Log();
}

TEST_F(WindowTest, DisabledButtonShowsItsFourthImageAndIgnoresTheMouse) {
  ASSERT_TRUE(Open());
  CBmpButton& start = Button(0);
  // The script's SetButton passes the id -1 and flag 0 on to C_EnableButton.
  ASSERT_TRUE(dlg_->Host().CallFunction("SetButton", "dd", -1, 0));
  EXPECT_FALSE(start.IsEnabled());
  EXPECT_EQ(PixelWhenSettled(130, 115, kRed.c[3]), kRed.c[3]);
  MoveTo(130, 115);
  testing::ButtonDown();
  MoveTo(131, 116);
  testing::ButtonUp();
  PumpFor(50);
  EXPECT_EQ(start.GetState(), CBmpButton::kDisabled);
  EXPECT_EQ(Log(), "") << "no click";
  EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(start.Widget())), nullptr) << "no hand";
  WindowShot().Save("button-disabled");

  // The completed run enables it again: the normal image.
  dlg_->OnPatchComplete();
  // The script's EnableGameStartButtons logs the flag and enables the start button again.
  EXPECT_EQ(Log(), "Enable 1;");
  EXPECT_TRUE(start.IsEnabled());
  EXPECT_EQ(PixelWhenSettled(130, 115, kRed.c[0]), kRed.c[0]);
  // The pointer leaves first, so the click starts from outside the button.
  MoveTo(300, 150);
  ClickAt(130, 115);
  EXPECT_TRUE(LogBecomes("Enable 1;ExecuteGame;")) << Log();
}

TEST_F(WindowTest, ButtonsStackAndTheFirstWithAnIdIsTheOneEnabled) {
  // The sheets overlap: c.bmp starts at x 130 inside a.bmp's 100 to 160, and titlebar2 starts at y
  // 115 inside a.bmp's 100 to 130. The two id-4 buttons do not overlap anything.
  WriteSheet("skin/a.bmp", 100, 100, 60, 30, kRed);
  WriteSheet("skin/c.bmp", 130, 100, 60, 30, kTeal);
  WriteSheet("skin/titlebar2.bmp.v2", 100, 115, 60, 30, kPlum);
  WriteSheet("skin/e.bmp", 300, 40, 30, 20, kOlive);
  WriteSheet("skin/f.bmp", 300, 70, 30, 20, kTeal);
  ASSERT_TRUE(Open(R"(
    function CreateButtons()
      C_CreateButton(1, 100, 100, 60, 30, 2, '', 'Skin\\a.bmp', 1)
      C_CreateButton(2, 130, 100, 60, 30, 2, '', 'Skin\\c.bmp', 1)
      C_CreateButton(3, 100, 115, 60, 30, 2, '', 'SKIN\\titlebar2.bmp.v2', 1)
      C_CreateButton(4, 300, 40, 30, 20, 2, '', 'Skin\\e.bmp', 1)
      C_CreateButton(4, 300, 70, 30, 20, 2, '', 'Skin\\f.bmp', 1)
    end)"));
  // Earlier buttons lie over later ones; the one whose path contains
  // "bar2.bmp" (anywhere, in that case; the folder's case does not matter
  // for finding the file) was raised over all.
  ASSERT_EQ(frontend_->ButtonList().size(), 5u);
  const Shot shot = WindowShot([](const Shot& s) { return s.At(170, 105) == kTeal.c[0]; });
  shot.Save("button-stacking");
  // (145, 105) lies in both a and c; (170, 105) only in c; (120, 125) and (145, 125) lie in a and
  // titlebar2.
  EXPECT_EQ(shot.At(145, 105), kRed.c[0]) << "first over second";
  EXPECT_EQ(shot.At(170, 105), kTeal.c[0]);
  EXPECT_EQ(shot.At(120, 125), kPlum.c[0]) << "bar2 over the first";
  EXPECT_EQ(shot.At(145, 125), kPlum.c[0]);
  ClickAt(145, 105);
  ClickAt(170, 105);
  ClickAt(145, 125);
  EXPECT_TRUE(LogBecomes("ExecuteButton 1;ExecuteButton 2;ExecuteButton 3;")) << Log();

  // Two buttons share id 4; only the first of them takes the disable.
  ASSERT_TRUE(dlg_->Host().CallFunction("SetButton", "dd", 4, 0));
  EXPECT_FALSE(Button(3).IsEnabled());
  EXPECT_TRUE(Button(4).IsEnabled()) << "only the first button with the id";
  EXPECT_EQ(PixelWhenSettled(315, 50, kOlive.c[3]), kOlive.c[3]);
  EXPECT_EQ(PixelWhenSettled(315, 80, kTeal.c[0]), kTeal.c[0]);
}

TEST_F(WindowTest, ButtonOutlineTooltipAndMissingBitmap) {
  GdkPixbuf* empty = testing::SolidPicture(kW, kH, kTransparentColor);
  // The normal image is entirely green 16, which is cut, so the button has no outline and stays
  // hidden. The kept hover image at x 330 does not make it appear.
  testing::FillArea(empty, 300, 40, 30, 20, Rgb(255, 16, 255));  // normal image: green 16 only
  testing::FillArea(empty, 330, 40, 30, 20, kKeptPink);          // the hover image would be kept
  testing::WriteBmp(Path("skin/empty.bmp"), empty);
  ASSERT_TRUE(Open(R"(
    function CreateButtons()
      C_CreateButton(-1, 100, 100, 60, 30, 0, 'Start the game', 'Skin\\Start.bmp', 1)
      C_CreateButton(5, 100, 160, 60, 30, 1, 'Five', 'Skin\\Five.bmp', 1)
      C_CreateButton(6, 300, 40, 30, 20, 0, 'Hidden', 'Skin\\empty.bmp', 1)
      C_CreateButton(7, 300, 80, 30, 20, 2, 'No tip', 'Skin\\missing.bmp', 1)
    end)"));
  ASSERT_EQ(frontend_->ButtonList().size(), 4u);
  gchar* tip = gtk_widget_get_tooltip_text(Button(0).Widget());
  EXPECT_STREQ(tip, "Start the game");
  g_free(tip);
  // tipStyle 0 uses a plain GTK tooltip and no balloon window.
  EXPECT_EQ(Button(0).BalloonWindow(), nullptr);
  ASSERT_NE(Button(1).BalloonWindow(), nullptr) << "tipStyle 1: the balloon";
  EXPECT_FALSE(Button(2).Shown()) << "no pixel left of the normal image";
  EXPECT_EQ(Button(2).Outline(), nullptr);
  EXPECT_TRUE(Button(3).Shown()) << "a missing bitmap leaves a black button";
  EXPECT_FALSE(gtk_widget_get_has_tooltip(Button(3).Widget())) << "tipStyle 2: no tooltip";
  // (315, 90) lies in the missing-bitmap button (300 to 330, 80 to 100).
  EXPECT_EQ(PixelWhenSettled(315, 90, kBlack), kBlack);
  EXPECT_EQ(PixelWhenSettled(315, 50, kBody), kBody) << "the hidden button shows nothing";

  // Hovering long enough shows the balloon with the text.
  MoveTo(130, 175);
  EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(Button(1).BalloonWindow()); }, 5000));
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(Button(1).BalloonWindow()));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Five");
  testing::Shot(0, 0, 1280, 1024).Save("balloon-tooltip");

  // The window goes while the balloon shows; a new window's balloon
  // shows in its turn, and GTK never touches the one that went.
  testing::GtkComplaints complaints;
  // The old front-end is destroyed here while its balloon is still mapped. The complaints counter
  // started just before catches GTK warnings about it.
  NewFrontend();
  ASSERT_TRUE(Open(R"(
    function CreateButtons()
      C_CreateButton(5, 100, 160, 60, 30, 1, 'Five again', 'Skin\\Five.bmp', 1)
    end)"));
  MoveTo(130, 175);
  // The second move makes the new button see the pointer move even if the first arrived before the
  // window was ready.
  MoveTo(131, 176);
  EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(Button(0).BalloonWindow()); }, 5000));
  EXPECT_EQ(complaints.Count(), 0) << complaints.First();
}

TEST_F(WindowTest, ProgressBarDrawsSegmentsOverTheSkin) {
  ASSERT_TRUE(Open());
  CProgressWnd& bar = frontend_->Progress();
  EXPECT_EQ(bar.Width(), 401);
  EXPECT_EQ(bar.Height(), 40);
  EXPECT_EQ(bar.SegmentWidth(), 3) << "(401 - 2) / 100";
  EXPECT_EQ(bar.TextColor(), kYellow);
  // The bar in window coordinates: (40, 220), 401 x 40; gauge top 20.
  const int bx = 40, by = 220, row = by + 26;
  // Counts blue pixels along one row inside the gauge, 26 below the bar's top and 6 below the
  // gauge top of 20.
  auto segments = [&](const Shot& s) { return s.Count(kSegment, bx, row, 401, 1); };

  bar.SetText("");
  bar.SetPos(0);
  // The picture is taken once the middle of the gauge row shows the skin, so the whole bar must be
  // skin at position 0.
  Shot shot = WindowShot([&](const Shot& s) { return s.At(bx + 200, row) == kBody; });
  EXPECT_EQ(shot.Count(kBody, bx, by, 401, 40), 401 * 40) << "position 0: only the skin";

  bar.SetPos(0.9f);
  // Positions are truncated, so 0.9 gives 0.
  EXPECT_EQ(bar.Position(), 0);
  bar.SetPos(50.5f);
  // 50.5 truncates to 50; 50 segments of 3 pixels make 150.
  shot = WindowShot([&](const Shot& s) { return segments(s) == 150; });
  EXPECT_EQ(segments(shot), 150) << "50 segments of 3";
  // The frame begins at the gauge top (y 20) and reaches the bar's last column and row (400, 39).
  EXPECT_EQ(shot.At(bx, by + 20), kFrameGrey) << "frame";
  EXPECT_EQ(shot.At(bx + 400, by + 39), kFrameGrey);
  // Segment k starts at 1 + 4k and is 3 wide. The 50th (k = 49) spans 197 to 199, and a 51st would
  // begin at 201.
  EXPECT_EQ(shot.At(bx + 1, row), kSegment) << "first segment at x 1";
  EXPECT_EQ(shot.At(bx + 4, row), kWhite) << "the step is 4";
  EXPECT_EQ(shot.At(bx + 5, row), kSegment);
  EXPECT_EQ(shot.At(bx + 1 + 49 * 4 + 2, row), kSegment) << "the 50th";
  EXPECT_EQ(shot.At(bx + 1 + 50 * 4, row), kWhite) << "no 51st";
  EXPECT_EQ(shot.At(bx + 200, by + 10), kBody) << "the skin above the gauge";

  bar.SetPos(99.9f);
  shot = WindowShot([&](const Shot& s) { return segments(s) == 297; });
  shot.Save("progress-99");
  EXPECT_EQ(segments(shot), 99 * 3) << "99.9 fills 99 segments";
  // The 100th segment would start at 1 + 99 * 4 = 397, still inside the bar, so its absence shows
  // 99.9 gave 99.
  EXPECT_EQ(shot.At(bx + 1 + 99 * 4, row), kWhite) << "no 100th";
  bar.SetPos(100);
  shot = WindowShot([&](const Shot& s) { return segments(s) == 300; });
  EXPECT_EQ(segments(shot), 300);
  EXPECT_EQ(shot.At(bx + 1 + 99 * 4, row), kSegment);
}

TEST_F(WindowTest, ProgressFromTheWorkerThread) {
  ASSERT_TRUE(Open());
  // The worker's calls arrive through the front-end, off the UI thread.
  std::thread worker([&] {
    frontend_->SetText("Receiving patch 3");
    // 30.7 truncates to 30 segments: 90 pixels.
    frontend_->SetPos(30.7f);
  });
  worker.join();
  const int bx = 40, by = 220;
  // 8.5 pt text is thin: most of its pixels blend yellow with the skin.
  auto yellowish = [](uint32_t c) { return RedOf(c) > 160 && GreenOf(c) > 160 && BlueOf(c) < 80; };
  // This shot covers only the bar, so its coordinates are relative to the bar's top left.
  const Shot shot = ShotWhen(wx_ + bx, wy_ + by, 401, 40, [&](const Shot& s) {
    return s.Count(kSegment, 0, 26, 401, 1) == 90 && s.CountIf(yellowish, 0, 0, 401, 20) > 40;
  });
  shot.Save("progress-worker");
  EXPECT_EQ(shot.Count(kSegment, 0, 26, 401, 1), 90);
  // The text in yellow, centred at the top: as much of it left of the
  // centre as right of it, give or take a glyph.
  const int left = shot.CountIf(yellowish, 0, 0, 200, 20), right = shot.CountIf(yellowish, 201, 0, 200, 20);
  EXPECT_GT(left, 20);
  EXPECT_GT(right, 20);
  // The halves must differ by less than a third of their sum.
  EXPECT_LT(std::abs(left - right), (left + right) / 3);
  EXPECT_EQ(shot.CountIf(yellowish, 0, 0, 100, 40), 0) << "centred, not at the left";
  EXPECT_EQ(shot.CountIf(yellowish, 0, 20, 401, 20), 0) << "the text stays above the gauge";
  EXPECT_EQ(frontend_->Progress().Text(), "Receiving patch 3");
}

// A width of 302 still gives (302 - 2) / 100 = 3 pixels a segment. Segment 74 spans 297 to 299,
// 300 is the gap, and segment 75 starts at 301, the last column, so 75 * 3 + 1 pixels show.
TEST_F(WindowTest, NarrowBarStepsPastTheRightEdgeBefore100) {
  ASSERT_TRUE(Open("ProgressBarInfo.w = 302"));
  CProgressWnd& bar = frontend_->Progress();
  EXPECT_EQ(bar.SegmentWidth(), 3);
  bar.SetPos(99.9f);
  const int bx = 40, row = 220 + 26;
  const Shot shot = WindowShot([&](const Shot& s) { return s.At(bx + 301, row) == kSegment; });
  // Segments start every 4 pixels; the 76th (index 75) starts at x 301,
  // the last column, and is cut off there.
  EXPECT_EQ(shot.Count(kSegment, bx, row, 302, 1), 75 * 3 + 1);
  EXPECT_EQ(shot.At(bx + 300, row), kWhite);
  EXPECT_EQ(shot.At(bx + 301, row), kSegment);
  EXPECT_EQ(shot.At(bx + 302, row), kBody) << "nothing beyond the width";
}

TEST_F(WindowTest, OnlySomeRegionsTakeTheProgressFontFromTheTable) {
  struct Case {
    int nation;
    bool from_table;
  };
  // Nations 0, 3 and 1 keep the built-in Verdana 85 with gauge top 20; 2, 4, 7 and 101 take font,
  // size and gagepoint from the script's table.
  for (const Case c : {Case{0, false}, Case{3, false}, Case{1, false}, Case{2, true}, Case{4, true},
                       Case{7, true}, Case{101, true}}) {
    NewFrontend();
    ASSERT_TRUE(Open("", "g_nation_type = " + std::to_string(c.nation)));
    const CProgressWnd& bar = frontend_->Progress();
    EXPECT_EQ(bar.FontFace(), c.from_table ? "DejaVu Serif" : "Verdana") << c.nation;
    EXPECT_EQ(bar.FontSize(), c.from_table ? 120 : 85) << c.nation;
    EXPECT_EQ(bar.GaugeTop(), c.from_table ? 16 : 20) << c.nation;
  }
  // Colour values are taken modulo 256; a missing one gives 255.
  NewFrontend();
  ASSERT_TRUE(Open("ProgressBarInfo.r = 258; ProgressBarInfo.g = nil; ProgressBarInfo.b = -256"));
  // 258 mod 256 gives 2, the nil green gives 255, and -256 mod 256 gives 0.
  EXPECT_EQ(frontend_->Progress().TextColor(), Rgb(2, 255, 0));
}

TEST_F(WindowTest, DraggingTheSkinMovesTheWindowButNotOverItsChildren) {
  ASSERT_TRUE(Open());
  const int x0 = wx_, y0 = wy_;
  auto origin = [&] {
    int x = 0, y = 0;
    testing::OriginOf(GTK_WIDGET(frontend_->Window()), &x, &y);
    return std::pair{x, y};
  };
  // Over the start button: the button takes the mouse.
  MoveTo(130, 115);
  testing::ButtonDown();
  MoveTo(170, 140);
  testing::ButtonUp();
  PumpFor(50);
  EXPECT_EQ(origin(), std::pair(x0, y0));
  // Over the progress bar.
  MoveTo(200, 240);
  testing::ButtonDown();
  MoveTo(230, 260);
  testing::ButtonUp();
  PumpFor(50);
  EXPECT_EQ(origin(), std::pair(x0, y0));
  EXPECT_EQ(Log(), "");

  // On the skin: the grabbed point stays under the pointer.
  MoveTo(300, 150);
  testing::ButtonDown();
  // The pointer ends 40 right and 25 down of the grab point (300, 150), so the window must move by
  // the same.
  testing::PointerTo(x0 + 320, y0 + 160);
  testing::PointerTo(x0 + 340, y0 + 175);
  testing::ButtonUp();
  EXPECT_TRUE(PumpUntil([&] { return origin() == std::pair(x0 + 40, y0 + 25); })) << origin().first;
  // The window moved, so window coordinates are rebased for the later checks.
  wx_ = x0 + 40;
  wy_ = y0 + 25;
  EXPECT_EQ(PixelWhenSettled(300, 150, kBody), kBody);
  // Moves after the release do not drag.
  MoveTo(10, 200);
  PumpFor(50);
  EXPECT_EQ(origin(), std::pair(x0 + 40, y0 + 25));
}

// Runs the modal loop with a guard that ends it after 10 s.
int RunLoopGuarded(GtkFrontend& f, const std::function<void()>& meanwhile) {
  // Both timeouts get this frame's address; the guard is removed before returning.
  struct Ctx {
    std::function<void()> fn;
    GtkFrontend* f;
  } ctx{meanwhile, &f};
  // `meanwhile` runs once, 50 ms in, from inside the modal loop.
  g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        static_cast<Ctx*>(p)->fn();
        return G_SOURCE_REMOVE;
      },
      &ctx);
  const guint guard = g_timeout_add(
      10000,
      [](gpointer p) -> gboolean {
        // Ends the loop with 99 after 10 s, a value none of the tests expect, so a hang shows up
        // as a wrong result.
        static_cast<Ctx*>(p)->f->EndDialog(99);
        return G_SOURCE_REMOVE;
      },
      &ctx);
  const int result = f.RunModalLoop();
  g_source_remove(guard);
  return result;
}

TEST_F(WindowTest, AltF4AndTheWindowManagersCloseEndTheLoop) {
  ASSERT_TRUE(Open());
  MoveTo(300, 150);
  const int result = RunLoopGuarded(*frontend_, [&] {
    ::Display* d = XDisplay();
    // Alt down, F4 down and up, Alt up, sent through XTest and flushed so the server sees them at
    // once.
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Alt_L), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_F4), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_F4), False, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Alt_L), False, CurrentTime);
    XFlush(d);
  });
  EXPECT_EQ(result, kCancelResult);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(frontend_->Window()))) << "the dialog went away";

  NewFrontend();
  ASSERT_TRUE(Open());
  // The close sent as a window manager would send it must end the loop the same way.
  EXPECT_EQ(RunLoopGuarded(*frontend_, [&] { SendDeleteWindow(); }), kCancelResult);
}

TEST_F(WindowTest, EndDialogFromTheWorkerOrAScriptEndsTheLoopWithItsResult) {
  ASSERT_TRUE(Open());
  std::thread worker;
  // The worker starts from inside the loop, so EndDialog arrives from another thread while the
  // loop runs; it is joined after the loop returns.
  EXPECT_EQ(RunLoopGuarded(*frontend_, [&] { worker = std::thread([&] { frontend_->EndDialog(0); }); }), 0);
  worker.join();

  NewFrontend();
  // The replaced ExecuteGame ends the dialog from the script. Clicking id -1, the start button,
  // runs it, and the loop returns 0.
  ASSERT_TRUE(Open("function ExecuteGame() C_EndDialog() end"));
  EXPECT_EQ(RunLoopGuarded(*frontend_, [&] { dlg_->OnButtonClick(-1); }), 0);
  // Ended before the loop runs: the loop returns at once.
  frontend_->EndDialog(5);
  // A second EndDialog after the loop ended does not replace the 0 already given.
  EXPECT_EQ(frontend_->RunModalLoop(), 0) << "the first result stays";
}

TEST_F(WindowTest, NewsViewShowsTheNoticeAndSendsNewWindowsToTheBrowser) {
  // The page is green and one link with target _blank fills it, so any click in the view asks for
  // a new window.
  Put("notice.html",
      "<html><body style='margin:0;background:#00ff00'>"
      "<a href='https://tessaril.invalid/news' target='_blank' "
      "style='display:block;width:100%;height:100%'>&nbsp;</a></body></html>");
  const std::string url = "file://" + Path("notice.html");
  ASSERT_TRUE(Open("HtmlViewInfo = { x = 200, y = 20, w = 200, h = 60, NoticeUrl = '" + url +
                   "', NoticeCloseUrl = 'about:blank' }"));
  ASSERT_TRUE(PumpUntil([&] { return frontend_->WebView() != nullptr; }));
  WebKitWebView* view = frontend_->WebView();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view)));
  EXPECT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(view); }, 20000));
  EXPECT_STREQ(webkit_web_view_get_uri(view), url.c_str());
  const Shot shot = WindowShot([](const Shot& s) {
    // More than nine tenths of the 200 x 60 area, 10800 pixels, must be green; the page's edges
    // may still blend.
    return s.Count(Rgb(0, 255, 0), 200, 20, 200, 60) > 200 * 60 * 9 / 10;
  });
  shot.Save("news-view");
  EXPECT_GT(shot.Count(Rgb(0, 255, 0), 200, 20, 200, 60), 200 * 60 * 9 / 10) << "the page shows in its area";
  EXPECT_EQ(shot.Count(Rgb(0, 255, 0), 0, 0, 200, kH), 0) << "and only there";

  // A link that asks for a new window goes to the browser; the view stays.
  PumpFor(200);
  // (300, 50) lies inside the view's area, which covers 200 to 400 across and 20 to 80 down.
  ClickAt(300, 50);
  EXPECT_TRUE(PumpUntil([&] { return !opened_.empty(); }, 10000));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://tessaril.invalid/news"});
  PumpFor(200);
  EXPECT_STREQ(webkit_web_view_get_uri(view), url.c_str());
  EXPECT_EQ(Log(), "") << "the view takes its own clicks";
}

TEST_F(WindowTest, NewsViewWhoseEngineEndsLeavesTheAreaEmptyAndTheRestWorking) {
  Put("notice.html", "<html><body style='margin:0;background:#00ff00'></body></html>");
  ASSERT_TRUE(Open("HtmlViewInfo = { x = 200, y = 20, w = 200, h = 60, NoticeUrl = 'file://" + Path("notice.html") +
                   "' }"));
  ASSERT_TRUE(PumpUntil([&] { return frontend_->WebView() != nullptr; }));
  WebKitWebView* view = frontend_->WebView();
  EXPECT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(view); }, 20000));
  // Stops the view's web process; the front-end is expected to drop the view in response.
  webkit_web_view_terminate_web_process(view);
  EXPECT_TRUE(PumpUntil([&] { return frontend_->WebView() == nullptr; }, 10000)) << "the view is given up";
  const Shot shot = WindowShot([](const Shot& s) { return s.Count(kBody, 200, 20, 200, 60) == 200 * 60; });
  EXPECT_EQ(shot.Count(kBody, 200, 20, 200, 60), 200 * 60) << "the skin shows where the notice was";
  frontend_->ShowNotice(true);  // without a view: nothing happens
  // The start button is clicked to show the rest of the window still works without the view.
  ClickAt(130, 115);
  EXPECT_TRUE(LogBecomes("ExecuteGame;")) << "the buttons still work; " << Log();
  EXPECT_TRUE(opened_.empty());
}

TEST_F(WindowTest, SkinWithoutOutlineLeavesAPlainWindowWithoutRun) {
  // Green 8 lies within the tolerance, so every pixel is cut and the skin has no outline; Open
  // then reports failure.
  testing::WriteBmp(Path("skin/main.bmp"), testing::SolidPicture(kW, kH, Rgb(255, 8, 255)));
  EXPECT_FALSE(Open());
  EXPECT_FALSE(dlg_->Initialized());
  GtkWindow* window = frontend_->Window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  // Without an outline the window keeps its full rectangle as its shape.
  cairo_region_t* shape = ShapeOf(ShapeBounding);
  cairo_rectangle_int_t all{0, 0, kW, kH};
  cairo_region_t* full = cairo_region_create_rectangle(&all);
  EXPECT_TRUE(cairo_region_equal(shape, full)) << "a plain rectangle";
  cairo_region_destroy(full);
  cairo_region_destroy(shape);
  EXPECT_TRUE(frontend_->ButtonList().empty());
  EXPECT_EQ(frontend_->Progress().Widget(), nullptr);
  EXPECT_FALSE(engine_.running.load());
  // No buttons and no run, so closing the window is the only thing that ends the loop.
  EXPECT_EQ(RunLoopGuarded(*frontend_, [&] { SendDeleteWindow(); }), kCancelResult) << "only closing is left";
}

TEST_F(WindowTest, FailedScriptStartLeavesTheTemplateWindow) {
  struct Case {
    const char* name;
    const char* local;  // null: no Local script
    std::vector<std::string> captions;
  };
  const Case cases[] = {
      {"missing Local script: silent", nullptr, {}},
      {"Local script with a syntax error: one box", "g_nation_type = = 0", {"Corvane\\LuaFiles514\\Local\\Local"}},
  };
  for (const Case& c : cases) {
    NewFrontend();
    boxes_.Clear();
    // Each pass starts with no Local script; the second case writes a broken one again.
    std::filesystem::remove(Path("Corvane/LuaFiles514/Local/Local.lua"));
    Put("Corvane/LuaFiles514/Common/Common.lua", kCommon);
    if (c.local != nullptr) Put("Corvane/LuaFiles514/Local/Local.lua", c.local);
    dlg_ = std::make_unique<CTessarilDlg>(*frontend_, engine_, registry_, "", dir_.path());
    EXPECT_FALSE(dlg_->OnInitDialog()) << c.name;
    // As in Open, a failed initialisation is passed on so the front-end shows its template window.
    frontend_->OnInitFailed();
    GtkWindow* window = frontend_->Window();
    ASSERT_NE(window, nullptr) << c.name;
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); })) << c.name;
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    EXPECT_EQ(w, kTemplateWidth) << c.name;
    EXPECT_EQ(h, kTemplateHeight) << c.name;
    EXPECT_TRUE(frontend_->ButtonList().empty()) << c.name;
    EXPECT_EQ(frontend_->Progress().Widget(), nullptr) << c.name;
    EXPECT_FALSE(engine_.running.load()) << c.name << ": no run";
    std::vector<std::string> captions;
    // Only the captions are compared. The second case expects one box, captioned with the script's
    // path in backslash form.
    for (const auto& box : boxes_.Shown()) captions.push_back(box.caption);
    EXPECT_EQ(captions, c.captions) << c.name;
  }
}

// ---- Message boxes and the UI thread ----

GtkMessageDialog* ShownDialog() {
  // The last mapped message dialog in the list wins. g_list_free frees the list cells only, not
  // the windows.
  GList* all = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
      found = GTK_MESSAGE_DIALOG(l->data);
    }
  }
  g_list_free(all);
  return found;
}

std::string DialogText(GtkMessageDialog* d) {
  gchar* text = nullptr;
  // g_object_get hands out a copy of the string, which is freed here; a null text gives "".
  g_object_get(d, "text", &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// A modal box runs a loop of its own on the UI thread, inside whatever
// loop the test was running: what the test does with the box happens from
// inside that loop, from a timeout that looks for the box every 20 ms.
void WhenBoxShows(std::function<void(GtkMessageDialog*)> act) {
  // The action is moved to the heap and deleted by the destroy notify, whether the source ends
  // after acting or is removed another way.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer p) -> gboolean {
        GtkMessageDialog* d = ShownDialog();
        // No box yet: the timeout stays and looks again in 20 ms.
        if (d == nullptr) return G_SOURCE_CONTINUE;
        (*static_cast<std::function<void(GtkMessageDialog*)>*>(p))(d);
        return G_SOURCE_REMOVE;
      },
      new std::function<void(GtkMessageDialog*)>(std::move(act)),
      [](gpointer p) { delete static_cast<std::function<void(GtkMessageDialog*)>*>(p); });
}

TEST(GtkMessageBoxesTest, WorkerWaitsForTheBoxShownByTheUiThread) {
  testing::EnsureGtk();
  // Built on the test's own thread, which then is the UI thread; the worker's Show must cross over
  // to it.
  platform::GtkUiThread ui;
  platform::GtkMessageBoxes boxes(ui);
  // Shared with the worker, which outlives the test if the box never
  // comes (it waits for the UI thread until the process ends).
  struct Shared {
    std::atomic<bool> done{false};
    platform::MsgAnswer answer = platform::MsgAnswer::kOk;
  };
  // The worker keeps its own reference, so the state outlives this test even if the worker is
  // detached below.
  auto shared = std::make_shared<Shared>();
  std::thread worker([shared, &boxes] {
    shared->answer = boxes.Show("Not enough disk space.", "\xc7\xd1", platform::MsgButtons::kYesNo,
                                platform::MsgIcon::kQuestion);
    shared->done = true;
  });
  bool answered = false;
  WhenBoxShows([&](GtkMessageDialog* dialog) {
    EXPECT_FALSE(shared->done) << "the worker waits while the box is up";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "\xed\x95\x9c") << "CP949 caption shown as UTF-8";
    EXPECT_EQ(DialogText(dialog), "Not enough disk space.");
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "message-type", &type, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_QUESTION);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr) << "no owner";
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES), nullptr);
    EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO), nullptr);
    testing::Shot(0, 0, 1280, 1024).Save("message-box");
    answered = true;
    // Answering Yes closes the box; the worker's Show is expected to return kYes.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  });
  const bool done = PumpUntil([&] { return shared->done.load(); }, 10000);
  EXPECT_TRUE(answered) << "the box was shown";
  if (!done) {
    // A worker still blocked would make join hang, so it is detached and the test fails instead.
    worker.detach();
    FAIL() << "the worker is still waiting";
  }
  worker.join();
  EXPECT_EQ(shared->answer, platform::MsgAnswer::kYes);
}

TEST(GtkMessageBoxesTest, ClosingTheBoxGivesTheSafeAnswer) {
  testing::EnsureGtk();
  platform::GtkUiThread ui;
  platform::GtkMessageBoxes boxes(ui);
  struct Case {
    platform::MsgButtons buttons;
    platform::MsgIcon icon;
    GtkMessageType type;
    platform::MsgAnswer closed;
  };
  // Closing the window is expected to give the answer tied to the buttons: Ok for kOk, Cancel for
  // kOkCancel, No for kYesNo.
  for (const Case c : {Case{platform::MsgButtons::kOk, platform::MsgIcon::kError, GTK_MESSAGE_ERROR,
                            platform::MsgAnswer::kOk},
                       Case{platform::MsgButtons::kOkCancel, platform::MsgIcon::kWarning, GTK_MESSAGE_WARNING,
                            platform::MsgAnswer::kCancel},
                       Case{platform::MsgButtons::kYesNo, platform::MsgIcon::kInformation, GTK_MESSAGE_INFO,
                            platform::MsgAnswer::kNo},
                       Case{platform::MsgButtons::kOk, platform::MsgIcon::kNone, GTK_MESSAGE_OTHER,
                            platform::MsgAnswer::kOk}}) {
    // Shown on the UI thread itself: the call runs at once, and the box's
    // own loop closes it.
    GtkMessageType seen = GTK_MESSAGE_QUESTION;
    // Registered before Show because Show runs on the UI thread and returns only when the box is
    // closed; the timeout fires inside the box's own loop.
    WhenBoxShows([&](GtkMessageDialog* d) {
      g_object_get(d, "message-type", &seen, nullptr);
      // Closes the box the way its window's close would, without pressing any of its buttons.
      gtk_window_close(GTK_WINDOW(d));
    });
    EXPECT_EQ(boxes.Show("text", "caption", c.buttons, c.icon), c.closed);
    EXPECT_EQ(seen, c.type);
  }
}

TEST(GtkUiThreadTest, CallsFromWorkersRunOnTheUiThreadInOrder) {
  testing::EnsureGtk();
  platform::GtkUiThread ui;
  EXPECT_TRUE(ui.IsCurrent());
  std::vector<int> order;
  const auto main_id = std::this_thread::get_id();
  bool direct = false;
  // On the UI thread RunSync runs its call inline, so the call sees the test's own thread id.
  ui.RunSync([&] { direct = std::this_thread::get_id() == main_id; });
  EXPECT_TRUE(direct) << "on the UI thread a call runs at once";

  std::atomic<bool> done{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_FALSE(ui.IsCurrent());
    ui.Post([&] { order.push_back(1); });
    ui.Post([&] { order.push_back(2); });
    // RunSync follows the two posts, and the expected order 1, 2, 3 requires the posted calls to
    // run first.
    ui.RunSync([&] {
      order.push_back(3);
      ran_on = std::this_thread::get_id();
    });
    // Checked on the worker: when RunSync returns, its call and the earlier posts have already
    // run.
    EXPECT_EQ(order.size(), 3u) << "RunSync returned after its call ran";
    done = true;
  });
  // The posted calls run only while the UI thread pumps, so the test pumps until the worker
  // finishes.
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ran_on, main_id);
}

// ---- The program ----

// Finds a top-level window named `name` among the root's children.
Window FindWindowNamed(::Display* d, const char* name) {
  // XQueryTree lists the root's direct children; the last viewable one named exactly `name` is
  // returned, or 0 when none is.
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  // When XQueryTree fails, `children` was never filled, so the function returns before touching
  // it.
  if (XQueryTree(d, root, &root, &parent, &children, &n) == 0) return 0;
  for (unsigned i = 0; i < n; ++i) {
    char* title = nullptr;
    XWindowAttributes attrs;
    // XFetchName allocates the title, which is freed whether or not it matched.
    if (XFetchName(d, children[i], &title) != 0 && title != nullptr) {
      if (std::string(title) == name && XGetWindowAttributes(d, children[i], &attrs) != 0 &&
          attrs.map_state == IsViewable) {
        found = children[i];
      }
      XFree(title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

TEST_F(WindowTest, ProgramShowsItsWindowWhenADisplayIsThere) {
  // The child runs this script, and the file it writes lets the test see that the game start ran.
  Put("Corvane/LuaFiles514/Common/Common.lua",
      std::string(kCommon) +
          "function ExecuteGame() local f = io.open('game-started', 'w'); f:write('yes'); f:close() end");
  // An installed client whose patch server is not there: the run ends at
  // once with a status line, without a message box over the window.
  Put("Tessaril.inf", std::string("\x01\x00\x00\x00", 4));
  // No server is started on the loopback port taken here, so the run cannot reach its web address.
  Put("Corvane/LuaFiles514/Local/Local.lua",
      "g_nation_type = 0\ng_reg_path = 'Path'\ng_inf_file_name = 'Tessaril.inf'\n"
      "g_web_address = 'http://127.0.0.1:" +
          std::to_string(testing::FreeLoopbackPort()) + "/web/'\n");
  // The built launcher goes into the client folder, so the program starts next to its scripts and
  // skins.
  std::filesystem::copy_file(TESSARIL_LAUNCHER, Path("Tessaril"), std::filesystem::copy_options::overwrite_existing);
  testing::TempDir reg;
  const std::string reg_env = "TESSARIL_REGISTRY_DIR=" + reg.path();
  std::vector<std::string> env_text;
  // All TESSARIL_ variables are dropped and a fresh registry folder is added, so the child reads
  // neither the test's settings nor leftovers of earlier runs.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TESSARIL_", 0) != 0) env_text.push_back(*e);
  }
  env_text.push_back(reg_env);
  // The pointers point into the strings of `env_text`, which must stay alive and unchanged until
  // the spawn is done.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string program = Path("Tessaril");
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  // The environment was copied after SetUp ran EnsureGtk, so the child gets the same DISPLAY and
  // XDG folders as this process.
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);

  ::Display* d = XDisplay();
  Window w = 0;
  // The child's window is a separate client of the display, so it is found by name on the server
  // instead of through GTK.
  EXPECT_TRUE(PumpUntil([&] { return (w = FindWindowNamed(d, "Corvane")) != 0; }, 10000)) << "the window shows";
  if (w != 0) {
    Window child = 0;
    int x = 0, y = 0;
    // The window's origin is converted to root coordinates for the screen pictures and the
    // pointer.
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    // (130, 115) is the start button's middle in window coordinates; the normal red image shows
    // once the child has painted.
    const Shot shot = ShotWhen(x, y, kW, kH, [](const Shot& s) { return s.At(130, 115) == kRed.c[0]; });
    shot.Save("program-window");
    EXPECT_EQ(shot.At(130, 115), kRed.c[0]) << "the start button";
    testing::PointerTo(x + 130, y + 115);
    testing::ButtonDown();
    testing::ButtonUp();
    EXPECT_TRUE(PumpUntil([&] { return std::filesystem::exists(Path("game-started")); }, 5000));
    // Sends the same WM_DELETE_WINDOW message as SendDeleteWindow, addressed to the child's
    // window.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  }
  int status = 0;
  // The child is polled without blocking, so the pump keeps running between checks for up to 10 s.
  const bool ended = PumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000);
  EXPECT_TRUE(ended) << "the program ends when its window is closed";
  // A child still running is killed and reaped, so no process is left behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // A window closed this way must make the child exit with the dialog's cancel result.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCancelResult) << "closed: the dialog's cancel";
}

}  // namespace
}  // namespace tessaril::launcher
