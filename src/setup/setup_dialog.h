// The settings tool as the player sees it: a two-page property sheet
// ("Tessaril Setup") over the settings record, and the application object
// that loads the record, runs the sheet and saves after a confirmed OK.
//
//   CSetupApp     start: record, refusal while the game runs, load, sheet,
//                 save; exit: record and device table released
//   CSetupSheet   the sheet: the two pages, OK ("확인"), Cancel ("취소") and
//                 the reset button ("초기화", id 1050) where Help would be
//   CSetupOption  the System page (template 106): graphics interface,
//                 device and screen size as three chained lists, full
//                 screen, mouse, detail sliders, sound
//   CSetupCMD     the Option page (template 105): the 21 switch check boxes
//
// Every control writes its state straight into the record (CRegistry) when
// the player changes it; nothing reaches a file or the registry until the
// System page's OK confirmation set SaveConfirmed and the sheet has closed.
//
// Controls sit at the positions of the dialog templates, given in dialog
// units and scaled to pixels with the base units of the templates' font
// (9 point at 96 dpi: 6 x 12 pixels). The pages paint bitmaps 133 and 138
// (setup_art.h) behind their controls.
//
// GTK on the thread that called gtk_init; single-threaded.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "platform/registry.h"
#include "setup/device_lists.h"
#include "setup/lua_option.h"
#include "setup/registry.h"

namespace tessaril::setup {

// Set by the System page when the player confirmed OK; read by CSetupApp
// after the sheet has closed. False at start.
extern bool SaveConfirmed;

// Dialog units to pixels for the templates' font.
inline constexpr int kBaseUnitX = 6;
inline constexpr int kBaseUnitY = 12;
constexpr int DluToPixelsX(int du) { return du * kBaseUnitX / 4; }
constexpr int DluToPixelsY(int du) { return du * kBaseUnitY / 8; }

// Control ids of the sheet and the pages.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdReset = 1050;

inline constexpr const char* kSheetCaption = "Tessaril Setup";
// The folder of the saved file; made at a confirmed OK when missing.
inline constexpr const char* kSaveFolder = "savedata";

// What the tool works with; every pointer must outlive the app object.
struct SetupEnvironment {
  CLuaOption* lua = nullptr;
  platform::Registry* registry = nullptr;
  DeviceLists* lists = nullptr;
  // The refusal and the record-creation failure (boxes without owner).
  platform::MessageBoxes* boxes = nullptr;
  // True while the game client runs (a top-level window whose class and
  // title are both "Tessaril").
  std::function<bool()> game_client_running;
};

// True when the X display has a top-level window whose class (WM_CLASS,
// instance or class part) and title (_NET_WM_NAME or WM_NAME) are both
// `name`. Looks at the children of the root window and, for frames of a
// window manager, at their children. False without a display.
bool TopLevelWindowExists(const std::string& name);

class CSetupSheet;

// Shared by the pages: what they read and write.
struct PageContext {
  CRegistry* record = nullptr;
  CLuaOption* lua = nullptr;
  DeviceLists* lists = nullptr;
};

// A property page: a fixed-layout area with a painted background.
class CSetupPage {
 public:
  virtual ~CSetupPage();
  CSetupPage(const CSetupPage&) = delete;
  CSetupPage& operator=(const CSetupPage&) = delete;

  GtkWidget* Widget() const { return fixed_; }
  const std::string& Caption() const { return caption_; }
  bool Initialised() const { return initialised_; }
  // The control with this id on this page, or null (before initialisation).
  GtkWidget* Control(int id) const;
  // The tooltip text of the control with this id ("" when it has none).
  std::string TooltipOf(int id) const;

  // Creates the controls (the first time the page is shown) and sets the
  // initialised flag.
  virtual void OnInitDialog() = 0;

 protected:
  CSetupPage(PageContext ctx, std::string caption, int width_du, int height_du, int bitmap_id, int bitmap_x,
             const char* css_class);

  GtkWidget* AddLabel(const char* text, int x, int y, int w = 0, int h = 0, int id = 0);
  GtkWidget* AddCheck(int id, const char* text, int x, int y, int w, int h);
  GtkWidget* AddCombo(int id, int x, int y, int w);
  GtkWidget* AddSlider(int id, int x, int y, int w, int h);
  void SetTooltip(int id, const char* key);
  // Loads the background bitmap and notes its size.
  void LoadBackground();

  PageContext ctx_;
  GtkWidget* fixed_ = nullptr;
  std::string caption_;
  int bitmap_id_;
  int bitmap_x_;
  GdkPixbuf* background_ = nullptr;
  int background_width_ = 0;
  int background_height_ = 0;
  std::map<int, GtkWidget*> controls_;
  bool initialised_ = false;

 private:
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
};

// The System page.
class CSetupOption : public CSetupPage {
 public:
  explicit CSetupOption(PageContext ctx);

  void OnInitDialog() override;
  // Fills every control from the record (also after a reset).
  void InitControls();
  // OK on the sheet: asks "ISOK" (title "Setup", OK and Cancel) over the
  // sheet window `owner`; on OK sets SaveConfirmed and makes the save
  // folder, on Cancel clears SaveConfirmed.
  void OnOK(GtkWindow* owner);

  // The chained lists: each step takes the list's selection, writes the
  // record and refills the next list (selecting the saved choice there).
  void OnApiChosen();
  void OnDeviceChosen();
  void OnModeChosen();

  const std::vector<RenderApiEntry>& ApiList() const { return api_list_; }
  const std::vector<DeviceEntry>& DeviceList() const { return device_list_; }
  const std::vector<ModeEntry>& ModeList() const { return mode_list_; }
  const RenderApiEntry& ChosenApi() const { return chosen_api_; }
  const DeviceEntry& ChosenDevice() const { return chosen_device_; }
  const ModeEntry& ChosenMode() const { return chosen_mode_; }

 private:
  // Empties combo `id`, adds `labels` and selects `pos` (nothing when -1)
  // without running the selection handler.
  void FillCombo(int id, const std::vector<std::string>& labels, int pos);
  int Selection(int id) const;
  void SetCheck(int id, bool on);
  void SetSlider(int id, int lo, int hi, int pos);
  void ConnectHandlers();

  std::vector<RenderApiEntry> api_list_;
  std::vector<DeviceEntry> device_list_;
  std::vector<ModeEntry> mode_list_;
  RenderApiEntry chosen_api_;
  DeviceEntry chosen_device_;
  ModeEntry chosen_mode_;
  // Set while a list is filled: programmatic selections are not choices.
  bool filling_ = false;
};

// The Option page.
class CSetupCMD : public CSetupPage {
 public:
  // One check box: id, texts of templates 105 and 103, position and size in
  // dialog units, the switch it drives and its tooltip key.
  struct Box {
    int id;
    const char* text;
    const char* english;
    int x, y, w, h;
    const char* switch_key;
    const char* tooltip_key;
  };
  static const std::array<Box, kSwitchCount>& Boxes();

  explicit CSetupCMD(PageContext ctx);

  void OnInitDialog() override;
  // Sets every check box from its switch in the record.
  void SetChecks();

 private:
  bool setting_ = false;
};

// The sheet, run modally.
class CSetupSheet {
 public:
  enum Result { kCancelled = kIdCancel, kOk = kIdOk };

  CSetupSheet(const char* caption, PageContext ctx);
  ~CSetupSheet();
  CSetupSheet(const CSetupSheet&) = delete;
  CSetupSheet& operator=(const CSetupSheet&) = delete;

  // Shows the sheet and runs the main loop until it closes.
  Result DoModal();
  // The sheet being run by DoModal, or null.
  static CSetupSheet* Active();

  GtkWindow* Window() const { return GTK_WINDOW(window_); }
  GtkNotebook* Notebook() const { return GTK_NOTEBOOK(notebook_); }
  CSetupOption& SystemPage() { return system_; }
  CSetupCMD& OptionPage() { return option_; }
  // The OK, Cancel and reset buttons by id.
  GtkWidget* Button(int id) const;

  void OnOK();
  void OnCancel();
  // The reset button: defaults into the record, then every initialised
  // page shows the record again.
  void OnReset();

 private:
  void OnInitDialog();
  void Close(Result result);

  PageContext ctx_;
  CSetupOption system_;
  CSetupCMD option_;
  GtkWidget* window_ = nullptr;
  GtkWidget* notebook_ = nullptr;
  GtkWidget* ok_ = nullptr;
  GtkWidget* cancel_ = nullptr;
  GtkWidget* reset_ = nullptr;
  GMainLoop* loop_ = nullptr;
  Result result_ = kCancelled;
};

// The application object.
class CSetupApp {
 public:
  explicit CSetupApp(SetupEnvironment env);

  // Start: creates the record (else "fail CRegistry::CrateInstance()"),
  // refuses while the game client runs ("alreadyclient", title "Message"),
  // loads the record, runs the sheet and saves after a confirmed OK.
  // Returns false: the program ends after it.
  bool InitInstance();
  // Exit: deletes the record and releases the device table.
  int ExitInstance();

 private:
  SetupEnvironment env_;
};

}  // namespace tessaril::setup
