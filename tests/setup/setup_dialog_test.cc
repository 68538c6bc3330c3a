// The settings dialog under Xvfb: the sheet with its Korean texts, bitmaps
// and tooltips, the chained lists, reset, Cancel, the confirmed save, and
// the refusal beside a running game client.
//
// The sheet runs modally (its own main loop), so each test hands a script
// of steps to a driver that the loop runs: a step waits for its condition
// (with a deadline) and then acts. A step that misses its deadline fails the
// test and closes every window, and a watchdog thread ends a process that
// is stuck anyway, so a broken dialog fails instead of hanging.
#include "setup/setup_dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_graphics_system.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "setup/settings_store.h"
#include "setup/setup_art.h"
#include "support/test_util.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tessaril::setup {
namespace {

using platform::FileRegistry;
using platform::RegRoot;
using tessaril::testing::Bytes;
using tessaril::testing::TempDir;
using tessaril::testing::Text;
using namespace tessaril::setup::testing;

using Clock = std::chrono::steady_clock;

// ---- one Xvfb and GTK for the process ----

class GtkEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. It starts a 1280 x 1024 virtual X server and exports its
  // display. It gives GTK fresh XDG folders under a temporary home, so no settings of the real
  // user are read or written. It then initialises GTK on that display, and a failed init fails the
  // whole setup and names the display.
  void SetUp() override {
    xvfb_ = std::make_unique<tessaril::testing::XvfbServer>(1280, 1024);
    xvfb_->Export();
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      const std::string dir = home_ / var;
      std::filesystem::create_directories(dir);
      // Owner-only permissions, because the XDG base directory rules require them for the runtime
      // folder and GTK checks them there.
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      setenv(var, dir.c_str(), 1);
    }
    // A fixed theme keeps sizes and colours the same on every host, and the position and
    // dark-pixel checks below rely on that.
    setenv("GTK_THEME", "Adwaita", 1);
    // Keeps GTK from connecting to the accessibility bus, which the virtual display has no session
    // for.
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "gtk_init on " << xvfb_->Display();
  }
  // The server stays up until the process ends: GTK keeps its connection.

 private:
  // The temporary home and the server live as long as the environment object, which gtest keeps
  // until the process ends.
  TempDir home_;
  std::unique_ptr<tessaril::testing::XvfbServer> xvfb_;
};

// Registering from a static initialiser hands the environment to gtest, which owns and deletes it
// and runs SetUp before any test; the pointer is kept only so that the call runs.
[[maybe_unused]] ::testing::Environment* const kGtk = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

// Ends the process when a test runs far beyond any sane time: a dialog that
// never closes must not hang the test run.
class Watchdog {
 public:
  // The thread waits on the condition variable for at most `limit`; if `done_` is still false
  // then, it prints the limit and aborts the whole process, so a stuck nested main loop cannot
  // hold the test run forever.
  explicit Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      // The predicate form returns false only when the time ran out with `done_` still false; it
      // also copes with spurious wake-ups and with a notify that came before the wait began.
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: test still running after %lld s\n", static_cast<long long>(limit.count()));
        std::abort();
      }
    });
  }
  // Sets `done_` under the lock before notifying, so the waiting thread either sees it at once or
  // is woken; join then waits for that thread to leave.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The visible message boxes (GtkMessageDialog) with this title.
GtkDialog* FindMessageBox(const char* title) {
  // Scans every toplevel; when several visible message boxes share the title, the last one in the
  // list wins, and nullptr means none is visible yet. Only the list is freed, because its windows
  // carry no extra references.
  GList* tops = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* l = tops; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_title(w) != nullptr &&
        std::string(gtk_window_get_title(w)) == title) {
      found = GTK_DIALOG(w);
    }
  }
  g_list_free(tops);
  return found;
}

std::string MessageBoxText(GtkDialog* box) {
  gchar* text = nullptr;
  // g_object_get hands back a new copy of the string property, which must be freed here; a box
  // with no text gives "".
  g_object_get(box, "text", &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Runs a script of steps from the main loop while the sheet is modal.
class Driver {
 public:
  // `what` names the step in a failure, `ready` is polled on each tick until it returns true, and
  // `act` (which may be empty) then runs once.
  struct Step {
    std::string what;
    std::function<bool()> ready;
    std::function<void()> act;
  };

  // Registers Tick every 5 ms on the default main context, which nested loops also run, so the
  // script advances while the sheet or a message box is modal. The Driver must outlive the run
  // because the source holds `this`.
  explicit Driver(std::vector<Step> steps) : steps_(std::move(steps)) {
    source_ = g_timeout_add(5, &Driver::Tick, this);
    step_deadline_ = Clock::now() + kStepLimit;
  }
  ~Driver() {
    // Tick clears `source_` whenever it removes itself, so this removes only a source that is
    // still registered and no tick reaches a destroyed Driver.
    if (source_ != 0) g_source_remove(source_);
  }
  bool Finished() const { return next_ == steps_.size(); }

 private:
  // The limit restarts each time a step is taken, so it bounds the wait for one step, not the
  // whole script.
  static constexpr std::chrono::seconds kStepLimit{20};

  // Each call looks at one step only. When the step is ready, it advances and restarts the
  // deadline. When it is not ready and the deadline passed, it records a failure, drops the
  // remaining steps and closes all windows. Otherwise it keeps polling.
  static gboolean Tick(gpointer data) {
    auto* self = static_cast<Driver*>(data);
    if (self->next_ == self->steps_.size()) {
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    Step& step = self->steps_[self->next_];
    if (step.ready()) {
      ++self->next_;
      self->step_deadline_ = Clock::now() + kStepLimit;
      // The action runs from a source of its own: when it opens a modal box
      // (a nested loop), this source must stay free to run the next steps.
      if (step.act) {
        // The copy of the action lives on the heap and belongs to the idle source; its destroy
        // notify deletes it after the callback has run once and returned G_SOURCE_REMOVE.
        g_idle_add_full(
            G_PRIORITY_DEFAULT, +[](gpointer act) -> gboolean {
              (*static_cast<std::function<void()>*>(act))();
              return G_SOURCE_REMOVE;
            },
            new std::function<void()>(step.act), [](gpointer act) { delete static_cast<std::function<void()>*>(act); });
      }
      return G_SOURCE_CONTINUE;
    }
    if (Clock::now() > self->step_deadline_) {
      ADD_FAILURE() << "step not reached in time: " << step.what;
      // Marking every step as taken and clearing the source id ends the script, so no later step
      // runs against windows that Escape is closing.
      self->next_ = self->steps_.size();
      self->source_ = 0;
      Escape();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  // Closes every box and the sheet so that the test can end.
  static void Escape() {
    // Answering Cancel on every visible dialog ends each nested loop; then cancelling the active
    // sheet ends its own loop, so InitInstance can return and the test can report the failure.
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
      if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
      }
    }
    g_list_free(tops);
    if (CSetupSheet* sheet = CSetupSheet::Active()) sheet->OnCancel();
  }

  std::vector<Step> steps_;
  // The index of the step being waited on; it equals the step count once the script is over.
  size_t next_ = 0;
  // The id of the polling source, or 0 once it has removed itself.
  guint source_ = 0;
  Clock::time_point step_deadline_;
};

// Ticks or clears a check box as a click would.
void SetCheck(GtkWidget* w, bool on) { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), on); }
// GTK's gboolean is an int, so any nonzero value counts as ticked.
bool Checked(GtkWidget* w) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) != FALSE; }
// The chosen row index, or -1 when no row is chosen.
int Active(GtkWidget* combo) { return gtk_combo_box_get_active(GTK_COMBO_BOX(combo)); }
std::string ActiveText(GtkWidget* combo) {
  // GTK returns a new copy, or null when nothing is chosen, which becomes "".
  gchar* t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
  std::string out = t != nullptr ? t : "";
  g_free(t);
  return out;
}
// Rounds to the nearest whole position by adding 0.5 and truncating, so 89.6 gives 90; this holds
// for the non-negative ranges the sliders use.
int SliderPos(GtkWidget* w) { return static_cast<int>(gtk_range_get_value(GTK_RANGE(w)) + 0.5); }

GtkLabel* LabelOf(GtkWidget* w) {
  // A label stands for itself; a bin such as a button or check box stands for its child label.
  // Anything else gives nullptr, which glyphs_ok turns into a failure.
  if (GTK_IS_LABEL(w)) return GTK_LABEL(w);
  if (GTK_IS_BIN(w)) return GTK_LABEL(gtk_bin_get_child(GTK_BIN(w)));
  return nullptr;
}

// Dark pixels (text) inside a widget's area, read back from the server.
int DarkPixels(GtkWidget* w) {
  // An unmapped widget, or one with no window or an empty area, counts 0 dark pixels, so a ready
  // predicate simply keeps waiting until the widget is drawn.
  if (!gtk_widget_get_mapped(w)) return 0;
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  GdkWindow* win = gtk_widget_get_window(w);
  if (win == nullptr || a.width <= 0 || a.height <= 0) return 0;
  // The pixels are read back from the server, so they show what was really drawn; null means the
  // area could not be read, for example off screen.
  GdkPixbuf* p = gdk_pixbuf_get_from_window(win, a.x, a.y, a.width, a.height);
  if (p == nullptr) return 0;
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* px = gdk_pixbuf_get_pixels(p);
  int dark = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(p); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(p); ++x) {
      // Rows are addressed by the rowstride, which may be larger than width times channels. A
      // pixel counts as dark only when all three channels are below 90, so (80, 80, 80) counts and
      // (80, 95, 80) does not.
      const guchar* c = px + y * stride + x * n;
      if (c[0] < 90 && c[1] < 90 && c[2] < 90) ++dark;
    }
  }
  g_object_unref(p);
  return dark;
}

// ---- game data ----

constexpr const char* kDefaults = R"lua(
OptionInfoList = {
  Bgm_Volume = 90, Effect_Volume = 80, MouseExclusive = 1, ISFULLSCREENMODE = 0,
  WIDTH = 1024, HEIGHT = 768, BITPERPIXEL = 32, DEVICECNT = 0, MODECNT = 0,
  SPRITEMODE = 2, TEXTUREMODE = 2, RENDERSYSTEM = 1,
}
CmdOnOffList = {
  ["/bgm"] = 1, ["/sound"] = 1, ["/notrade"] = 0, ["/noshift"] = 0, ["/noctrl"] = 0,
  ["/skillfail"] = 1, ["/notalkmsg"] = 0, ["/notalkmsg2"] = 0, ["/showname"] = 1, ["/fog"] = 1,
  ["/aura"] = 1, ["/window"] = 0, ["/miss"] = 1, ["/effect"] = 1, ["/shopping"] = 1,
  ["/stateinfo"] = 1, ["/loginout"] = 1, ["/snap"] = 0, ["/itemsnap"] = 0, ["/camera"] = 0,
  ["/hoai"] = 0, ["/merai"] = 0, ["/lightmap"] = 1,
}
)lua";

// The message table the sheet takes its box texts and tooltips from. Only some option switches
// have an entry here, so the others get an empty tooltip, as one check below expects.
constexpr const char* kMessages = R"lua(
SetupMSG = {
  alreadyclient = "게임이 실행 중입니다. 게임을 종료한 후 다시 실행하세요.",
  ISOK = "설정을 저장하시겠습니까?",
  Device = "그래픽 장치를 선택합니다.",
  Mode = "화면 해상도를 선택합니다.",
  FullScreen = "전체 화면으로 실행합니다.",
  MouseExclusive = "마우스를 창 안에 고정합니다.",
  Sprite = "스프라이트 품질",
  Texture = "텍스쳐 품질",
  Bgm_Volume = "배경음 크기",
  Effect_Volume = "효과음 크기",
  bgm = "배경음을 켭니다.",
  sound = "효과음을 켭니다.",
  NoSound = "소리를 끕니다.",
  notrade = "거래 신청을 받지 않습니다.",
  lightmap = "음영을 표시합니다.",
  merai = "용병 인공지능",
}
)lua";

// One DirectX 7 display driver with a hardware device and a secondary
// driver; one DirectX 9 adapter. 32-bit modes only (system version 6.2).
FakeGraphicsTable Hardware() {
  // Two DirectX 7 drivers share one hardware device with GUID 7. The primary has an empty GUID and
  // four sizes; the second has GUID 2 and two sizes. The only size common to both drivers and the
  // DirectX 9 adapter is 1280 x 1024, which is why that size survives every switch in the
  // chained-list test.
  FakeGraphicsTable t;
  t.version = {6, 2};
  FakeDriver7 primary;
  primary.desc = {Guid{}, "Primary Display"};
  primary.modes = Modes({{800, 600}, {1024, 768}, {1280, 1024}, {1920, 1080}}, {16, 32});
  primary.devices = {HardwareDevice("RGB Hardware HAL", TestGuid(7))};
  FakeDriver7 second;
  second.desc = {TestGuid(2), "Second Monitor"};
  second.modes = Modes({{1280, 720}, {1280, 1024}}, {32});
  second.devices = {HardwareDevice("RGB Hardware HAL", TestGuid(7))};
  t.drivers = {primary, second};
  FakeAdapter9 adapter;
  adapter.identifier = AdapterIdentifier{"Adapter Nine", TestGuid(9), "\\\\.\\DISPLAY1"};
  // The order matters: 1280 x 1024 is the adapter's first mode, the one chosen when a saved size
  // is not on its list.
  for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{1280, 1024}, {1600, 900}, {1920, 1080}}) {
    adapter.modes.push_back(FakeMode9{DisplayMode{w, h, 32, 60}});
  }
  t.adapters = {adapter};
  return t;
}

// Remembers every box instead of showing it.
class RecordingBoxes : public platform::MessageBoxes {
 public:
  struct Shown {
    std::string text, caption;
  };
  // Records the box and answers OK without opening a window, so the refusal and failure paths can
  // be checked without any main loop running.
  platform::MsgAnswer Show(const std::string& text, const std::string& caption, platform::MsgButtons,
                           platform::MsgIcon) override {
    shown.push_back({text, caption});
    return platform::MsgAnswer::kOk;
  }
  std::vector<Shown> shown;
};

// Registry files as bytes, to compare before and after.
std::string RegistryBytes(const FileRegistry& reg) {
  // Concatenates each root's file name and contents in a fixed order, so two snapshots can be
  // compared as single strings.
  std::string all;
  for (RegRoot root : {RegRoot::kCurrentUser, RegRoot::kClassesRoot, RegRoot::kLocalMachine}) {
    all += reg.FileOf(root) + ":" + Text(tessaril::testing::ReadFile(reg.FileOf(root))) + "\n";
  }
  return all;
}

class SetupDialogTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. `dir_` must come before `registry_` and `lua_`, which
  // use its path, and `graphics_` before `lists_`, which reads it. `SaveConfirmed` is a global, so
  // it is cleared here to keep one test's save from showing in the next.
  SetupDialogTest()
      : registry_(dir_ / "registry"),
        lua_(GameFolder{&platform::DefaultFileSystem(), dir_.path() + "/game"}),
        graphics_(Hardware()),
        lists_(graphics_) {
    Put("System\\LuaFiles514\\OptionInfo.lua", kDefaults);
    Put("System\\LuaFiles514\\MsgString.lua", kMessages);
    SaveConfirmed = false;
    env_.lua = &lua_;
    env_.registry = &registry_;
    env_.lists = &lists_;
    env_.boxes = &boxes_;
    // The game counts as running while a top-level window of class and title "Tessaril" exists.
    // The GameWindow test pins down that both must match.
    env_.game_client_running = [] { return TopLevelWindowExists("Tessaril"); };
  }
  // Each test ends with no record singleton, so the next start creates its own; tests that run
  // twice also destroy it between their runs.
  ~SetupDialogTest() override { CRegistry::DestroyInstance(); }

  void Put(const std::string& game_path, const std::string& content) {
    std::string native = game_path;
    // Game paths use backslashes, so "System\\LuaFiles514\\OptionInfo.lua" is written to
    // <dir>/game/System/LuaFiles514/OptionInfo.lua.
    for (char& c : native) c = c == '\\' ? '/' : c;
    const std::string path = Game(native);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    tessaril::testing::WriteFile(path, Bytes(content));
  }
  std::string Game(const std::string& rel) const { return dir_.path() + "/game/" + rel; }
  // The saved file in whichever case its folder was made.
  std::string SavedFile() const {
    // "SaveData" when that folder exists, else the lower-case "savedata", which is the name a save
    // creates when no folder is there.
    return Game(std::filesystem::is_directory(Game("SaveData")) ? "SaveData/OptionInfo.lua" : "savedata/OptionInfo.lua");
  }

  // Runs the program's start with `steps` driving the sheet; fails when a
  // step was not reached.
  void Run(std::vector<Driver::Step> steps) {
    // The watchdog covers the whole run. The driver is created before the app, so its polling
    // source is in place when InitInstance enters the sheet's loop. InitInstance is expected to
    // return false once the sheet has closed, and by then every step must have been taken.
    Watchdog watchdog(std::chrono::seconds(120));
    Driver driver(std::move(steps));
    CSetupApp app(env_);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(driver.Finished());
    app.ExitInstance();
    // Hand the server what the closed windows asked for (unmapping), so that
    // other clients no longer see them.
    gdk_display_sync(gdk_display_get_default());
  }

  // These accessors dereference the active sheet and the record singleton, so they are only used
  // from steps that run while the sheet is shown.
  static CSetupSheet& Sheet() { return *CSetupSheet::Active(); }
  static CSetupOption& System() { return Sheet().SystemPage(); }
  static CSetupCMD& Option() { return Sheet().OptionPage(); }
  static CRegistry& Record() { return *CRegistry::GetInstance(); }

  // Steps shared by the scripts.
  static Driver::Step SheetShown() {
    // Gates the script until the sheet's window is mapped; it has no action.
    return {"the sheet is shown", [] {
              CSetupSheet* s = CSetupSheet::Active();
              return s != nullptr && gtk_widget_get_mapped(GTK_WIDGET(s->Window()));
            },
            nullptr};
  }
  static Driver::Step Click(int id) {
    // Ready at once. gtk_button_clicked emits the button's "clicked" signal, so the sheet's
    // handlers run as they would for a mouse click.
    return {"click " + std::to_string(id), [] { return true; }, [id] { gtk_button_clicked(GTK_BUTTON(Sheet().Button(id))); }};
  }
  // Clicks OK; the confirmation box then runs its own loop, so the answer
  // is a step of its own.
  static Driver::Step AnswerConfirmation(gint response, std::string* text = nullptr) {
    // Waits for a visible message box titled "Setup", copies its text when asked, and answers it,
    // which ends the box's nested loop and lets the sheet go on.
    return {"the confirmation box", [] { return FindMessageBox("Setup") != nullptr; },
            [response, text] {
              GtkDialog* box = FindMessageBox("Setup");
              if (text != nullptr) *text = MessageBoxText(box);
              gtk_dialog_response(box, response);
            }};
  }
  static Driver::Step Do(std::string what, std::function<void()> act) {
    // An action with no wait; it runs on the first tick after the previous step was taken.
    return {std::move(what), [] { return true; }, std::move(act)};
  }

  TempDir dir_;
  FileRegistry registry_;
  CLuaOption lua_;
  FakeGraphicsSystem graphics_;
  DeviceLists lists_;
  RecordingBoxes boxes_;
  // Holds raw pointers to the members above; they stay valid for the fixture's lifetime.
  SetupEnvironment env_;
};

// ---- the sheet ----

TEST_F(SetupDialogTest, SheetShowsKoreanTextsBitmapsAndTooltips) {
  std::vector<std::string> unknown_glyphs;
  std::vector<std::string> undrawn;
  int drawn_checked = 0;
  std::string title, ok, cancel, reset, tab0, tab1;
  std::map<int, std::string> tips;
  std::map<int, std::string> option_tips;
  GtkAllocation full{}, mouse{};

  // Records each label whose layout has characters the chosen fonts could not show; a widget
  // without a label fails the test.
  auto glyphs_ok = [&](GtkWidget* w, const char* where) {
    GtkLabel* label = LabelOf(w);
    ASSERT_NE(label, nullptr) << where;
    // Pango counts characters with no glyph in any available font, so a nonzero count means the
    // Korean text would show as empty boxes.
    const int unknown = pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(label));
    if (unknown != 0) unknown_glyphs.push_back(std::string(where) + ": " + gtk_label_get_text(label));
  };
  Run({
      SheetShown(),
      Do("read the sheet",
         [&] {
           CSetupSheet& s = Sheet();
           title = gtk_window_get_title(s.Window());
           ok = gtk_button_get_label(GTK_BUTTON(s.Button(kIdOk)));
           cancel = gtk_button_get_label(GTK_BUTTON(s.Button(kIdCancel)));
           reset = gtk_button_get_label(GTK_BUTTON(s.Button(kIdReset)));
           tab0 = gtk_notebook_get_tab_label_text(s.Notebook(), System().Widget());
           tab1 = gtk_notebook_get_tab_label_text(s.Notebook(), Option().Widget());
           // Reads the tooltip of each of twelve System page controls; only some are checked
           // below, and 1051 is expected to have none.
           for (int id : {1027, 1028, 1029, 1036, 1030, 1031, 1032, 1033, 1034, 1035, 1037, 1051}) {
             tips[id] = System().TooltipOf(id);
           }
           for (int id : {1029, 1036, 1034, 1035, 1037}) glyphs_ok(System().Control(id), "system");
           glyphs_ok(System().Control(1052), "system caption");
           for (GtkWidget* b : {s.Button(kIdOk), s.Button(kIdCancel), s.Button(kIdReset)}) glyphs_ok(b, "button");
           GtkAllocation page;
           gtk_widget_get_allocation(System().Widget(), &page);
           gtk_widget_get_allocation(System().Control(1029), &full);
           gtk_widget_get_allocation(System().Control(1036), &mouse);
           // Allocations are relative to the window, so subtracting the page's origin gives
           // positions inside the page, which the checks compare with dialog units scaled to
           // pixels.
           for (GtkAllocation* a : {&full, &mouse}) {
             a->x -= page.x;
             a->y -= page.y;
           }
         }),
      {"Korean texts drawn on the System page",
       [&] {
         // Fewer than 15 dark pixels means the control has not been drawn yet, so the step polls
         // until text shows or its deadline fails the test.
         for (int id : {1052, 1029, 1036, 1037}) {
           if (DarkPixels(System().Control(id)) < 15) return false;
         }
         return DarkPixels(Sheet().Button(kIdReset)) >= 15;
       },
       [&] { drawn_checked++; }},
      Do("show the Option page", [&] { gtk_notebook_set_current_page(Sheet().Notebook(), 1); }),
      {"the Option page is made", [] { return Option().Initialised(); },
       [&] {
         // The Option page's controls are read only after Initialised reports true, which the step
         // waits for after the page is shown.
         for (const auto& box : CSetupCMD::Boxes()) {
           glyphs_ok(Option().Control(box.id), box.text);
           option_tips[box.id] = Option().TooltipOf(box.id);
         }
       }},
      {"Korean texts drawn on the Option page",
       [&] {
         for (const auto& box : CSetupCMD::Boxes()) {
           // Option check boxes carry shorter texts, so the bar is 10 dark pixels here.
           if (DarkPixels(Option().Control(box.id)) < 10) return false;
         }
         return true;
       },
       [&] { drawn_checked++; }},
      Click(kIdCancel),
  });
  EXPECT_EQ(title, "Tessaril Setup");
  EXPECT_EQ(ok, "확인");
  EXPECT_EQ(cancel, "취소");
  EXPECT_EQ(reset, "초기화");
  EXPECT_EQ(tab0, "시스템");
  EXPECT_EQ(tab1, "옵션");
  // Both drawing steps were reached, so the texts did appear on screen.
  EXPECT_EQ(drawn_checked, 2);
  EXPECT_TRUE(unknown_glyphs.empty()) << "no glyph for: " << ::testing::PrintToString(unknown_glyphs);
  EXPECT_EQ(tips[1027], "그래픽 장치를 선택합니다.");
  EXPECT_EQ(tips[1029], "전체 화면으로 실행합니다.");
  EXPECT_EQ(tips[1037], "소리를 끕니다.");
  EXPECT_EQ(tips[1051], "") << "the interface list has no tooltip";
  EXPECT_EQ(tips[1030], "스프라이트 품질");
  EXPECT_EQ(option_tips[1026], "거래 신청을 받지 않습니다.");
  EXPECT_EQ(option_tips[1013], "음영을 표시합니다.");
  EXPECT_EQ(option_tips[1044], "") << "a missing text gives no tooltip text";
  // Dialog-unit positions scaled: 97,91 and 166,91.
  EXPECT_EQ(full.x, DluToPixelsX(97));
  EXPECT_EQ(mouse.x, DluToPixelsX(166));
  EXPECT_EQ(full.y, mouse.y);
  EXPECT_EQ(full.y, DluToPixelsY(91));
  // Only viewing and Cancel happened, so no save folder may appear.
  EXPECT_FALSE(std::filesystem::exists(Game("savedata")));
}

TEST_F(SetupDialogTest, PagesPaintTheirBitmapsAtTheirPlaces) {
  // The System page shows bitmap 133 from its corner, the Option page
  // bitmap 138 from x = 25; compare a pixel away from every control.
  GdkPixbuf* system_art = LoadBitmapResource(kBitmapSystemPage);
  GdkPixbuf* option_art = LoadBitmapResource(kBitmapOptionPage);
  // Packs a bitmap pixel as 0xRRGGBB; for example, (1, 2, 3) gives 0x010203.
  auto art_at = [](GdkPixbuf* p, int x, int y) {
    const guchar* c = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
    return (c[0] << 16) | (c[1] << 8) | c[2];
  };
  // Reads one pixel at the page's origin plus an offset, packed the same way. A failed read gives
  // -1, which no packed colour equals, so the ready predicate keeps polling.
  auto screen_at = [](CSetupPage& page, int x, int y) {
    GtkWidget* w = page.Widget();
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    GdkPixbuf* p = gdk_pixbuf_get_from_window(gtk_widget_get_window(w), a.x + x, a.y + y, 1, 1);
    if (p == nullptr) return -1;
    const guchar* c = gdk_pixbuf_get_pixels(p);
    const int v = (c[0] << 16) | (c[1] << 8) | c[2];
    g_object_unref(p);
    return v;
  };
  // Points on the left band, where no control sits, and one in the middle.
  const std::vector<std::pair<int, int>> points = {{10, 10}, {60, 70}, {30, 200}, {100, 300}};
  Run({
      SheetShown(),
      {"System page painted",
       [&] {
         // The System page's art starts at its corner, so screen point (x, y) must match bitmap
         // point (x, y).
         for (auto [x, y] : points) {
           if (screen_at(System(), x, y) != art_at(system_art, x, y)) return false;
         }
         return true;
       },
       [&] { gtk_notebook_set_current_page(Sheet().Notebook(), 1); }},
      {"Option page painted from x = 25",
       [&] {
         if (!Option().Initialised()) return false;
         for (auto [x, y] : points) {
           // The Option page's art is shifted right by 25, so point (10, 10) reads screen (35, 10)
           // and compares it with bitmap (10, 10).
           if (screen_at(Option(), x + 25, y) != art_at(option_art, x, y)) return false;
         }
         return true;
       },
       nullptr},
      Click(kIdCancel),
  });
  // Each load returns a new pixbuf that the caller releases.
  g_object_unref(system_art);
  g_object_unref(option_art);
}

TEST(SetupBitmaps, SizesFormatAndOwnArtworkAndTheIcon) {
  struct Case {
    int id, w, h;
  };
  // Each page bitmap is loaded twice to check that every load gives the same pixels.
  for (const Case c : {Case{kBitmapSystemPage, 573, 437}, Case{kBitmapOptionPage, 514, 437}}) {
    GdkPixbuf* a = LoadBitmapResource(c.id);
    GdkPixbuf* b = LoadBitmapResource(c.id);
    ASSERT_NE(a, nullptr) << c.id;
    EXPECT_EQ(gdk_pixbuf_get_width(a), c.w) << c.id;
    EXPECT_EQ(gdk_pixbuf_get_height(a), c.h) << c.id;
    EXPECT_EQ(gdk_pixbuf_get_n_channels(a), 3) << "24 bits per pixel";
    EXPECT_FALSE(gdk_pixbuf_get_has_alpha(a));
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(a), 8);
    // Counts only the bytes the pixbuf must hold, since the last row may have no padding; with a
    // stride of 1720 and 573-pixel rows, that is 1720 * 436 + 1719.
    const size_t size = static_cast<size_t>(gdk_pixbuf_get_rowstride(a)) * (c.h - 1) + c.w * 3;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(a)), size),
              std::string(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(b)), size))
        << "the same pixels every time";
    // Not a flat fill: many distinct colours.
    std::set<int> colours;
    // Samples every seventh pixel both ways; for 573 x 437 that is 82 * 63 = 5166 samples.
    for (int y = 0; y < c.h; y += 7) {
      for (int x = 0; x < c.w; x += 7) {
        const guchar* p = gdk_pixbuf_get_pixels(a) + y * gdk_pixbuf_get_rowstride(a) + x * 3;
        colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
      }
    }
    EXPECT_GT(colours.size(), 50u) << c.id;
    g_object_unref(a);
    g_object_unref(b);
  }
  // An id with no bitmap gives null, as does 129 for icons below.
  EXPECT_EQ(LoadBitmapResource(134), nullptr);
  for (int size : {16, 32, 48}) {
    GdkPixbuf* icon = LoadIconResource(kIconProgram, size);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), size);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), size);
    g_object_unref(icon);
  }
  EXPECT_EQ(LoadIconResource(129, 32), nullptr);
}

// ---- Cancel, reset, OK ----

TEST_F(SetupDialogTest, ResetThenCancelWritesNothing) {
  // A saved file with CRLF lines that sets full screen, music volume 12 and /notrade, so reset has
  // values to change.
  Put("SaveData\\OptionInfo.lua",
      "-- kept\r\nOptionInfoList[\"Bgm_Volume\"] = 12\r\nOptionInfoList[\"ISFULLSCREENMODE\"] = 1\r\n"
      "CmdOnOffList[\"/notrade\"] = 1\r\n");
  // One run that only cancels, so the registry keys exist as a start makes them.
  Run({SheetShown(), Click(kIdCancel)});
  // Destroying the record makes the second start build a fresh one, just as the first did.
  CRegistry::DestroyInstance();
  // Both snapshots are taken after the first run, so any later difference comes from the second
  // run.
  const std::string saved_before = Text(tessaril::testing::ReadFile(SavedFile()));
  const std::string registry_before = RegistryBytes(registry_);

  bool full_before = false, full_after = true, notrade_after = true;
  int bgm_after = -1, record_bgm = -1;
  Run({
      SheetShown(),
      Do("read, then reset",
         [&] {
           // Read before reset, to prove the saved full-screen value was loaded.
           full_before = Checked(System().Control(1029));
           // The Option page is shown here so that its check box can be read after reset.
           gtk_notebook_set_current_page(Sheet().Notebook(), 1);
           SetCheck(System().Control(1037), true);
           gtk_button_clicked(GTK_BUTTON(Sheet().Button(kIdReset)));
           full_after = Checked(System().Control(1029));
           bgm_after = SliderPos(System().Control(1032));
           notrade_after = Checked(Option().Control(1026));
           // Reset also changes the record (music volume 90), yet Cancel must write neither the
           // file nor the registry.
           record_bgm = Record().bgm_volume;
         }),
      Click(kIdCancel),
  });
  EXPECT_TRUE(full_before) << "the saved full-screen choice is shown";
  EXPECT_FALSE(full_after) << "reset shows the defaults";
  EXPECT_EQ(bgm_after, 90);
  EXPECT_EQ(record_bgm, 90);
  EXPECT_FALSE(notrade_after);
  EXPECT_FALSE(SaveConfirmed);
  EXPECT_EQ(Text(tessaril::testing::ReadFile(SavedFile())), saved_before);
  EXPECT_EQ(RegistryBytes(registry_), registry_before);
}

TEST_F(SetupDialogTest, ConfirmedOkWritesTheFilesAndTheRegistry) {
  Put("SaveData\\OptionInfo.lua", "-- a line of another program\r\n");
  // With the folder renamed away, no save folder exists, so the save must create the lower-case
  // one checked below.
  std::filesystem::rename(Game("SaveData"), Game("savedata_gone"));  // no save folder at all
  std::string question;
  std::string expected;
  Run({
      SheetShown(),
      Do("change controls",
         [&] {
           SetCheck(System().Control(1029), true);   // full screen
           SetCheck(System().Control(1036), false);  // mouse exclusive
           SetCheck(System().Control(1037), true);   // no sound
           SetCheck(System().Control(1034), false);  // music off
           // Sprite quality 1 and effect volume 33 become sprite_mode and effect_volume in the
           // expected record.
           gtk_range_set_value(GTK_RANGE(System().Control(1030)), 1);
           gtk_range_set_value(GTK_RANGE(System().Control(1033)), 33);
           gtk_combo_box_set_active(GTK_COMBO_BOX(System().Control(1028)), 1);  // 1280 x 1024
           gtk_notebook_set_current_page(Sheet().Notebook(), 1);
         }),
      {"the Option page is made", [] { return Option().Initialised(); },
       [] {
         SetCheck(Option().Control(1042), true);   // /merai
         SetCheck(Option().Control(1013), false);  // /lightmap
       }},
      Click(kIdOk),
      AnswerConfirmation(GTK_RESPONSE_OK, &question),
  });
  EXPECT_EQ(question, "설정을 저장하시겠습니까?");
  EXPECT_TRUE(SaveConfirmed);
  ASSERT_TRUE(std::filesystem::is_directory(Game("savedata")));
  const std::string saved = Text(tessaril::testing::ReadFile(SavedFile()));

  // What the controls wrote, as the save sequence formats it.
  CRegistry want;
  // The expected record starts from the Lua defaults plus exactly the changes made above.
  // SettingsText must then reproduce the saved file byte for byte.
  CLuaOption defaults(lua_.Folder());
  want.ResetToDefaults(defaults);
  want.full_screen = 1;
  want.mouse_exclusive = 0;
  want.sound_mode = 0;
  want.bgm = 0;
  want.sprite_mode = 1;
  want.effect_volume = 33;
  want.render_system = 1;
  want.width = 1280;
  want.height = 1024;
  want.bit_per_pixel = 32;
  want.device_cnt = 0;
  want.mode_cnt = 1;
  want.device_name.Set("RGB Hardware HAL");
  want.guid_device = TestGuid(7);
  *want.SwitchField("/merai") = 1;
  *want.SwitchField("/lightmap") = 0;
  EXPECT_EQ(saved, SettingsStore::SettingsText(want));
  EXPECT_EQ(saved.find("-- a line"), std::string::npos) << "the old file was in a folder now gone";

  // Reads a value under the settings key of the local machine root.
  auto value = [&](const char* name) { return registry_.GetValue(RegRoot::kLocalMachine, kSettingsKey, name); };
  ASSERT_TRUE(value("SOUNDMODE"));
  EXPECT_EQ(value("SOUNDMODE")->AsDword(), 0u);
  ASSERT_TRUE(value("DEVICENAME"));
  // The name is stored in a fixed 40-byte field; "RGB Hardware HAL" fills its first 16 bytes.
  EXPECT_EQ(value("DEVICENAME")->data.size(), 40u);
  EXPECT_EQ(value("DEVICENAME")->AsString().substr(0, 16), "RGB Hardware HAL");
  ASSERT_TRUE(value("GUIDDEVICE"));
  // The device GUID is stored as its raw bytes.
  const auto guid = TestGuid(7).ToBytes();
  EXPECT_EQ(value("GUIDDEVICE")->data, std::vector<uint8_t>(guid.begin(), guid.end()));
}

TEST_F(SetupDialogTest, KeptLinesComeFirstAfterAConfirmedSave) {
  // A comment line and a line of another table are not the tool's own, while the WIDTH line is.
  Put("SaveData\\OptionInfo.lua",
      "-- comment of another tool\r\nOptionInfoList[\"WIDTH\"] = 1280\r\nOtherTable = 5\r\n");
  Run({SheetShown(), Click(kIdOk), AnswerConfirmation(GTK_RESPONSE_OK)});
  const std::string saved = Text(tessaril::testing::ReadFile(SavedFile()));
  // rfind from 0 is a prefix test: the foreign lines keep their order at the very start, and the
  // tool's lines follow, from Bgm_Volume = 90.
  EXPECT_EQ(saved.rfind("-- comment of another tool\r\nOtherTable = 5\r\nOptionInfoList[\"Bgm_Volume\"] = 90\r\n", 0), 0u)
      << saved;
  size_t widths = 0;
  // Counts every occurrence of WIDTH, so a kept old line would make the count 2.
  for (size_t at = saved.find("WIDTH"); at != std::string::npos; at = saved.find("WIDTH", at + 1)) ++widths;
  EXPECT_EQ(widths, 1u) << "the old WIDTH line is the tool's own and is dropped";
}

TEST_F(SetupDialogTest, CancelInTheConfirmationSavesNothing) {
  // Without a save folder, any file the save wrote would show up as a new "savedata" folder.
  std::filesystem::remove_all(Game("SaveData"));
  Run({SheetShown(), Do("tick full screen", [] { SetCheck(System().Control(1029), true); }), Click(kIdOk),
       AnswerConfirmation(GTK_RESPONSE_CANCEL)});
  EXPECT_FALSE(SaveConfirmed);
  // SavedFile falls back to the lower-case path when no "SaveData" folder exists.
  EXPECT_FALSE(std::filesystem::exists(Game("savedata")));
  EXPECT_FALSE(std::filesystem::exists(SavedFile()));
}

TEST_F(SetupDialogTest, ResetThenConfirmedOkSavesTheDefaults) {
  // Saved values that differ from the defaults, so the output shows that reset replaced them.
  Put("SaveData\\OptionInfo.lua",
      "OptionInfoList[\"RENDERSYSTEM\"] = 2\r\nOptionInfoList[\"Effect_Volume\"] = 3\r\n"
      "CmdOnOffList[\"/fog\"] = 0\r\n");
  Run({SheetShown(), Click(kIdReset), Click(kIdOk), AnswerConfirmation(GTK_RESPONSE_OK)});
  CRegistry want;
  CLuaOption defaults(lua_.Folder());
  want.ResetToDefaults(defaults);
  // The first DirectX 7 device and, with no saved size (0 x 0), 1024 x 768.
  want.device_name.Set("RGB Hardware HAL");
  want.guid_device = TestGuid(7);
  want.device_cnt = 0;
  want.width = 1024;
  want.height = 768;
  want.bit_per_pixel = 32;
  want.mode_cnt = 0;
  EXPECT_EQ(Text(tessaril::testing::ReadFile(SavedFile())), SettingsStore::SettingsText(want));
}

TEST_F(SetupDialogTest, AFileNamedSavedataIsLeftAlone) {
  // A plain file takes the name the save folder would get.
  std::filesystem::remove_all(Game("SaveData"));
  tessaril::testing::WriteFile(Game("savedata"), Bytes("not a folder"));
  Run({SheetShown(), Click(kIdOk), AnswerConfirmation(GTK_RESPONSE_OK)});
  EXPECT_TRUE(SaveConfirmed);
  // The save neither deletes nor overwrites the file, yet it counts as confirmed.
  EXPECT_EQ(Text(tessaril::testing::ReadFile(Game("savedata"))), "not a folder");
  // The registry step still ran.
  EXPECT_TRUE(registry_.GetValue(RegRoot::kLocalMachine, kSettingsKey, "PROVIDERNAME"));
}

TEST_F(SetupDialogTest, ClosingTheWindowIsCancel) {
  std::filesystem::remove_all(Game("SaveData"));
  // Sends the sheet the delete event a window manager close produces. No step follows, so only
  // this event can end the sheet's loop.
  Run({SheetShown(), Do("close the window", [] {
         GdkEvent* ev = gdk_event_new(GDK_DELETE);
         // The event gets its own reference on the window, because gdk_event_free releases the
         // event's window.
         ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(Sheet().Window()))));
         gtk_main_do_event(ev);
         gdk_event_free(ev);
       })});
  EXPECT_FALSE(std::filesystem::exists(Game("savedata")));
}

// ---- the chained lists ----

TEST_F(SetupDialogTest, ChainedListsWriteTheRecord) {
  // Saved: DirectX 7 on the second monitor at 1280 x 720.
  Put("SaveData\\OptionInfo.lua",
      "OptionInfoList[\"RENDERSYSTEM\"] = 1\r\nOptionInfoList[\"WIDTH\"] = 1280\r\n"
      "OptionInfoList[\"HEIGHT\"] = 720\r\nOptionInfoList[\"BITPERPIXEL\"] = 32\r\n");
  // Registry form of a GUID: a binary value of its raw bytes.
  auto guid_value = [](const Guid& g) {
    const auto b = g.ToBytes();
    return platform::RegValue::Binary(std::vector<uint8_t>(b.begin(), b.end()));
  };
  // Saved driver GUID 2 and device GUID 7 make the start select the second monitor.
  registry_.SetValue(RegRoot::kLocalMachine, kSettingsKey, "GUIDDRIVER", guid_value(TestGuid(2)));
  registry_.SetValue(RegRoot::kLocalMachine, kSettingsKey, "GUIDDEVICE", guid_value(TestGuid(7)));

  struct Seen {
    std::string api, device, mode;
    int device_cnt = 0, mode_cnt = 0, render = 0;
    std::string device_name, dx9_name;
    Guid driver, dx9_id;
    int width = 0, height = 0;
  };
  // Captures the three list texts and the record fields, so each snapshot shows what the selection
  // before it wrote.
  auto look = [](Seen* s) {
    s->api = ActiveText(System().Control(1051));
    s->device = ActiveText(System().Control(1027));
    s->mode = ActiveText(System().Control(1028));
    const CRegistry& r = Record();
    s->device_cnt = r.device_cnt;
    s->mode_cnt = r.mode_cnt;
    s->render = r.render_system;
    s->device_name = std::string(r.device_name.View());
    s->dx9_name = std::string(r.dx9_device_name.View());
    s->driver = r.guid_driver;
    s->dx9_id = r.dx9_device_id;
    s->width = r.width;
    s->height = r.height;
  };
  Seen start, dx9, back, first_device;
  Run({
      SheetShown(),
      Do("look, choose DirectX 9",
         [&] {
           // All in one action: each combo change runs its handlers at once, so each snapshot
           // follows directly from the change before it.
           look(&start);
           gtk_combo_box_set_active(GTK_COMBO_BOX(System().Control(1051)), 1);
           look(&dx9);
           gtk_combo_box_set_active(GTK_COMBO_BOX(System().Control(1051)), 0);
           look(&back);
           gtk_combo_box_set_active(GTK_COMBO_BOX(System().Control(1027)), 0);
           look(&first_device);
         }),
      Click(kIdCancel),
  });
  EXPECT_EQ(start.api, "DirectX 7");
  EXPECT_EQ(start.device, "Second Monitor") << "the saved driver GUID is found again";
  EXPECT_EQ(start.mode, "1280 x 720");
  // The second monitor is row 1 of the driver list, and 1280 x 720 is row 0 of its modes.
  EXPECT_EQ(start.device_cnt, 1);
  EXPECT_EQ(start.mode_cnt, 0);

  EXPECT_EQ(dx9.api, "DirectX 9");
  EXPECT_EQ(dx9.render, 2);
  EXPECT_EQ(dx9.device, "Adapter Nine");
  EXPECT_EQ(dx9.dx9_name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(dx9.dx9_id, TestGuid(9));
  EXPECT_EQ(dx9.mode, "1280 x 1024") << "no 1280 x 720 and no 1024 x 768: the first entry";
  EXPECT_EQ(dx9.width, 1280);
  EXPECT_EQ(dx9.height, 1024);
  // DirectX 9 leaves the DirectX 7 fields as they were.
  EXPECT_EQ(dx9.device_cnt, 1);
  EXPECT_EQ(dx9.mode_cnt, 0);
  EXPECT_EQ(dx9.device_name, "Second Monitor");
  EXPECT_EQ(dx9.driver, TestGuid(2));

  EXPECT_EQ(back.api, "DirectX 7");
  EXPECT_EQ(back.device, "Second Monitor") << "the saved DirectX 7 device is chosen again";
  EXPECT_EQ(back.mode, "1280 x 1024") << "the size DirectX 9 chose last";
  // 1280 x 1024 is row 1 of the second monitor's modes.
  EXPECT_EQ(back.mode_cnt, 1);

  EXPECT_EQ(first_device.device, "RGB Hardware HAL") << "the primary driver lists its device's name";
  EXPECT_EQ(first_device.device_cnt, 0);
  // The primary driver has the empty GUID, which the record takes on.
  EXPECT_EQ(first_device.driver, Guid{});
  EXPECT_EQ(first_device.mode, "1280 x 1024");
  EXPECT_EQ(first_device.mode_cnt, 1);
}

TEST_F(SetupDialogTest, EmptyListsGiveTheEmptyEntries) {
  // With no driver and no adapter, every list is empty.
  graphics_.table().drivers.clear();
  graphics_.table().adapters.clear();
  int device_cnt = 0, mode_cnt = 0, width = -1, items = -1;
  std::string name = "x";
  Run({SheetShown(), Do("look", [&] {
         const CRegistry& r = Record();
         device_cnt = r.device_cnt;
         mode_cnt = r.mode_cnt;
         width = r.width;
         name = std::string(r.device_name.View());
         items = Active(System().Control(1027));
       }),
       Click(kIdCancel)});
  // -1 marks no row chosen; the width stays 0 and the name empty.
  EXPECT_EQ(device_cnt, -1);
  EXPECT_EQ(mode_cnt, -1);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(name, "");
  EXPECT_EQ(items, -1);
}

// ---- refusal ----

// A top-level X window with the given class and title, like the game's.
class XWindow {
 public:
  // Opens its own connection to the exported display, so the window belongs to another client as
  // the game's would. When the connection fails, ok() is false and the destructor does nothing.
  XWindow(const char* res_class, const char* title) {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 64, 48, 0, 0, 0);
    XClassHint hint;
    std::string name = res_class, klass = res_class;
    // Both WM_CLASS parts take the same value; the copies are needed because XClassHint takes
    // non-const strings.
    hint.res_name = name.data();
    hint.res_class = klass.data();
    XSetClassHint(dpy_, win_, &hint);
    XStoreName(dpy_, win_, title);
    XMapWindow(dpy_, win_);
    // Syncing makes sure the server has mapped the window before any check looks for it.
    XSync(dpy_, False);
  }
  ~XWindow() {
    if (dpy_ == nullptr) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

TEST(GameWindow, ClassAndTitleMustBothMatch) {
  struct Case {
    const char* res_class;
    const char* title;
    bool found;
  };
  // The last case differs only in the case of its class, so the class must match exactly.
  for (const Case c : {Case{"Tessaril", "Tessaril", true}, Case{"Tessaril", "Tessaril Setup", false},
                       Case{"Other", "Tessaril", false}, Case{"tessaril", "Tessaril", false}}) {
    // Each window is destroyed when its iteration ends, so the final check must find none.
    XWindow w(c.res_class, c.title);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(TopLevelWindowExists("Tessaril"), c.found) << c.res_class << " / " << c.title;
  }
  EXPECT_FALSE(TopLevelWindowExists("Tessaril")) << "no window left";
}

TEST_F(SetupDialogTest, RefusesWhileTheGameRuns) {
  XWindow game("Tessaril", "Tessaril");
  ASSERT_TRUE(game.ok());
  bool sheet_seen = false;
  {
    Watchdog watchdog(std::chrono::seconds(60));
    // Cancels any sheet that appears, so a start that wrongly opened the sheet ends instead of
    // hanging, and the flag records that it did.
    const guint probe = g_timeout_add(
        5, +[](gpointer seen) -> gboolean {
          if (CSetupSheet::Active() != nullptr) {
            *static_cast<bool*>(seen) = true;
            CSetupSheet::Active()->OnCancel();
          }
          return G_SOURCE_CONTINUE;
        },
        &sheet_seen);
    CSetupApp app(env_);
    EXPECT_FALSE(app.InitInstance());
    app.ExitInstance();
    // The probe is removed before the watchdog ends, so no later test sees its ticks.
    g_source_remove(probe);
  }
  EXPECT_FALSE(sheet_seen);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].caption, "Message");
  EXPECT_EQ(boxes_.shown[0].text, "게임이 실행 중입니다. 게임을 종료한 후 다시 실행하세요.");
  // Nothing read or written: not even the marker key exists.
  EXPECT_FALSE(registry_.KeyExists(RegRoot::kLocalMachine, kMarkerKey));
  EXPECT_FALSE(registry_.KeyExists(RegRoot::kLocalMachine, kSettingsKey));
  EXPECT_FALSE(std::filesystem::exists(Game("savedata")));
  // A refused start leaves no record behind.
  EXPECT_EQ(CRegistry::GetInstance(), nullptr) << "exit deleted the record";
}

TEST_F(SetupDialogTest, RecordCreationFailure) {
  // A record made beforehand makes the start's own creation fail; the fixture destructor later
  // removes it.
  ASSERT_TRUE(CRegistry::CrateInstance());
  CSetupApp app(env_);
  EXPECT_FALSE(app.InitInstance());
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "fail CRegistry::CrateInstance()");
  // The start stops before it makes the marker key.
  EXPECT_FALSE(registry_.KeyExists(RegRoot::kLocalMachine, kMarkerKey));
}


// ---- the program ----

// Windows of another client on the display, by title.
class XClient {
 public:
  // A second connection, to see the windows as any other client sees them.
  XClient() : dpy_(XOpenDisplay(nullptr)) {}
  ~XClient() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Looks only at direct children of the root; a match needs the exact title and a viewable map
  // state. It returns the first match, or 0 when none matches or the query fails.
  Window FindByTitle(const std::string& title) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    // XQueryTree returns 0 on failure, and then no children list is handed back.
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) != 0 && name != nullptr) {
        XWindowAttributes attrs;
        if (title == name && XGetWindowAttributes(dpy_, children[i], &attrs) != 0 &&
            attrs.map_state == IsViewable) {
          found = children[i];
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // What a window manager sends when the player closes the window.
  void Close(Window w) {
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, as ICCCM defines it; GTK answers it
    // like a delete event.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    // Syncing pushes the message to the server before the test starts waiting for the exit.
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

// Polls `done` until it holds or the deadline passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // done is always called at least once; between calls it sleeps 20 ms, and it returns false when
  // the deadline passes first.
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SetupProgramTest : public SetupDialogTest {
 protected:
  // Starts bin/setup in the game folder with the test's registry.
  pid_t Start() {
    // Flushes unmaps of windows from earlier tests, so the child and the X client see only current
    // windows.
    gdk_display_sync(gdk_display_get_default());
    // A missing TESSARIL_BIN_DIR fails the test but still tries ./setup, so the test goes on to
    // its checks.
    const char* bin = std::getenv("TESSARIL_BIN_DIR");
    EXPECT_NE(bin, nullptr);
    const std::string program = std::string(bin != nullptr ? bin : ".") + "/setup";
    const std::string game = dir_.path() + "/game";
    const std::string registry = dir_.path() + "/registry";
    const pid_t pid = fork();
    if (pid == 0) {
      // The child runs in the game folder with the test's registry folder. Exit code 126 means
      // chdir failed and 127 means exec failed, both distinct from a normal exit of 0.
      if (chdir(game.c_str()) != 0) _exit(126);
      setenv("TESSARIL_REGISTRY_DIR", registry.c_str(), 1);
      execl(program.c_str(), "setup", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  // The exit status, or -1 when the program did not end in time (it is
  // then killed).
  static int Wait(pid_t pid) {
    int status = 0;
    // Polls without blocking, so WaitFor's deadline applies to the child.
    if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    // -2 means the program ended from a signal instead of exiting.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
};

TEST_F(SetupProgramTest, OpensTheSheetAndClosingItSavesNothing) {
  std::filesystem::remove_all(Game("SaveData"));
  XClient x;
  ASSERT_TRUE(x.ok());
  const pid_t pid = Start();
  Window sheet = 0;
  // The sheet counts as open once a viewable window with its title exists.
  EXPECT_TRUE(WaitFor([&] { return (sheet = x.FindByTitle("Tessaril Setup")) != 0; })) << "no sheet";
  if (sheet != 0) x.Close(sheet);
  // Closing the sheet is a normal end with status 0.
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_FALSE(std::filesystem::exists(Game("savedata")));
  // A start creates the marker key and, when missing, the settings key.
  EXPECT_TRUE(registry_.KeyExists(RegRoot::kLocalMachine, kMarkerKey));
  EXPECT_TRUE(registry_.GetValue(RegRoot::kLocalMachine, kSettingsKey, "PROVIDERNAME"));
}

TEST_F(SetupProgramTest, RefusesBesideTheGameWithoutTouchingTheRegistry) {
  XWindow game("Tessaril", "Tessaril");
  ASSERT_TRUE(game.ok());
  XClient x;
  ASSERT_TRUE(x.ok());
  const pid_t pid = Start();
  Window box = 0;
  // The refusal box has the title "Message", and no sheet window may exist beside it.
  EXPECT_TRUE(WaitFor([&] { return (box = x.FindByTitle("Message")) != 0; })) << "no refusal box";
  EXPECT_EQ(x.FindByTitle("Tessaril Setup"), 0u);
  if (box != 0) x.Close(box);
  EXPECT_EQ(Wait(pid), 0);
  // Nothing read or written: not even the marker key exists.
  EXPECT_FALSE(registry_.KeyExists(RegRoot::kLocalMachine, kMarkerKey));
  // Not even the local machine registry file is created.
  EXPECT_FALSE(std::filesystem::exists(registry_.FileOf(RegRoot::kLocalMachine)));
}

}  // namespace
}  // namespace tessaril::setup
