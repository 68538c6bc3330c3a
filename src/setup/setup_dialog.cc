/*
 * Builds the modal two-page settings sheet in GTK and binds its controls to the shared CRegistry
 * record. CSetupApp::InitInstance creates the record, loads it through SettingsStore and runs
 * CSetupSheet::DoModal in a nested main loop. It saves only when the System page's OK confirmation
 * has set SaveConfirmed. CSetupPage places controls at dialog-unit positions on a GtkFixed over a
 * painted background and keeps them by id. CSetupOption and CSetupCMD write each control change
 * straight into the record. A filling_ or setting_ flag makes them ignore the signals raised while
 * they fill controls from the record.
 */
#include "setup/setup_dialog.h"

#include <memory>
#include <utility>

#include "platform/gtk_message_boxes.h"
#include "setup/settings_store.h"
#include "setup/setup_art.h"

namespace tessaril::setup {

// Set by CSetupOption::OnOK and read by InitInstance after the sheet closes. It stays false when
// the sheet is cancelled or its window is closed.
bool SaveConfirmed = false;

namespace {

using platform::DisplayText;

// System page (template 106) control ids.
constexpr int kIdApiCaption = 1052;
constexpr int kIdApiList = 1051;
constexpr int kIdDeviceList = 1027;
constexpr int kIdModeList = 1028;
constexpr int kIdFullScreen = 1029;
constexpr int kIdMouseExclusive = 1036;
constexpr int kIdSprite = 1030;
constexpr int kIdTexture = 1031;
constexpr int kIdBgmVolume = 1032;
constexpr int kIdBgmOn = 1034;
constexpr int kIdEffectVolume = 1033;
constexpr int kIdSoundOn = 1035;
constexpr int kIdNoSound = 1037;

// Fonts and colours of the sheet and its pages: the templates' face at 9
// point with fallbacks that carry Hangul; the System page draws its texts
// black on white, the Option page black on its background.
constexpr const char* kCss = R"css(
.tessaril-setup, .tessaril-setup * {
  font-family: "Gulim", "Noto Sans CJK KR", "Noto Sans KR", sans-serif;
  font-size: 9pt;
}
.tessaril-setup label { color: #000000; }
.setup-system label, .setup-system check { color: #000000; }
.setup-system label { background-color: #ffffff; }
.setup-option label { background-color: transparent; }
.tessaril-setup notebook > stack { background-color: #ffffff; }
.tessaril-setup combobox button { min-height: 0; padding-top: 1px; padding-bottom: 1px; }
.tessaril-setup scale { padding-top: 2px; padding-bottom: 2px; }
)css";

void InstallStyle() {
  // The CSS provider is added to the default screen once per process; later sheets rely on the
  // same provider.
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // After the add, the screen holds its own reference, so releasing this one keeps the provider in
  // use.
  g_object_unref(provider);
}

void AddClass(GtkWidget* w, const char* name) { gtk_style_context_add_class(gtk_widget_get_style_context(w), name); }

bool IsChecked(GtkWidget* w) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) != FALSE; }

SavedDeviceChoice SavedChoiceOf(const CRegistry& r) {
  SavedDeviceChoice s;
  s.render_system = r.render_system;
  s.guid_driver = r.guid_driver;
  s.guid_device = r.guid_device;
  s.dx9_device_id = r.dx9_device_id;
  // The name is copied up to its first zero byte.
  s.dx9_device_name = std::string(r.dx9_device_name.View());
  return s;
}

// A signal handler that calls a member function of a page with the widget.
template <typename Page>
struct Binding {
  Page* page;
  void (*fn)(Page*, GtkWidget*);
};

template <typename Page>
void Connect(GtkWidget* w, const char* signal, Page* page, void (*fn)(Page*, GtkWidget*)) {
  // One heap Binding per connection. The destroy notify below deletes it when the handler is
  // disconnected or the widget is finalised.
  auto* binding = new Binding<Page>{page, fn};
  g_signal_connect_data(
      w, signal, G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        auto* b = static_cast<Binding<Page>*>(data);
        b->fn(b->page, widget);
      }),
      binding, [](gpointer data, GClosure*) { delete static_cast<Binding<Page>*>(data); }, GConnectFlags(0));
}

// Non-null only while a DoModal loop is running.
CSetupSheet* g_active_sheet = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// CSetupPage

CSetupPage::CSetupPage(PageContext ctx, std::string caption, int width_du, int height_du, int bitmap_id,
                       int bitmap_x, const char* css_class)
    : ctx_(ctx), caption_(std::move(caption)), bitmap_id_(bitmap_id), bitmap_x_(bitmap_x) {
  fixed_ = gtk_fixed_new();
  // Sinking the floating reference gives the page its own reference, independent of the notebook.
  // The destructor releases it.
  g_object_ref_sink(fixed_);
  gtk_widget_set_size_request(fixed_, DluToPixelsX(width_du), DluToPixelsY(height_du));
  gtk_widget_set_app_paintable(fixed_, TRUE);
  AddClass(fixed_, css_class);
  // Runs before the container draws its children: the background first.
  g_signal_connect(fixed_, "draw", G_CALLBACK(&CSetupPage::OnDraw), this);
}

CSetupPage::~CSetupPage() {
  // Removes the draw handler, whose data is this page, before the widget reference is dropped.
  g_signal_handlers_disconnect_by_data(fixed_, this);
  g_object_unref(fixed_);
  if (background_ != nullptr) g_object_unref(background_);
}

gboolean CSetupPage::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* page = static_cast<CSetupPage*>(self);
  if (page->background_ != nullptr) {
    // The picture is placed bitmap_x_ pixels from the left (25 on the Option page). The fill is
    // limited to the picture's own size.
    gdk_cairo_set_source_pixbuf(cr, page->background_, page->bitmap_x_, 0);
    cairo_rectangle(cr, page->bitmap_x_, 0, page->background_width_, page->background_height_);
    cairo_fill(cr);
  }
  // Returning FALSE lets the GtkFixed go on to draw its children over the background.
  return FALSE;
}

void CSetupPage::LoadBackground() {
  // Any earlier picture is released first, so repeated calls do not hold extra references.
  if (background_ != nullptr) g_object_unref(background_);
  background_ = LoadBitmapResource(bitmap_id_);
  background_width_ = background_ != nullptr ? gdk_pixbuf_get_width(background_) : 0;
  background_height_ = background_ != nullptr ? gdk_pixbuf_get_height(background_) : 0;
}

GtkWidget* CSetupPage::Control(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

std::string CSetupPage::TooltipOf(int id) const {
  GtkWidget* w = Control(id);
  if (w == nullptr) return {};
  gchar* text = gtk_widget_get_tooltip_text(w);
  std::string out = text != nullptr ? text : "";
  // GTK returns a newly allocated copy, freed here after it is copied into out.
  g_free(text);
  return out;
}

GtkWidget* CSetupPage::AddLabel(const char* text, int x, int y, int w, int h, int id) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  // When w is zero or less, the label keeps its natural size.
  if (w > 0) gtk_widget_set_size_request(label, DluToPixelsX(w), DluToPixelsY(h));
  gtk_fixed_put(GTK_FIXED(fixed_), label, DluToPixelsX(x), DluToPixelsY(y));
  // Labels added with id 0 are not recorded and cannot be found through Control.
  if (id != 0) controls_[id] = label;
  return label;
}

GtkWidget* CSetupPage::AddCheck(int id, const char* text, int x, int y, int w, int h) {
  GtkWidget* check = gtk_check_button_new_with_label(text);
  gtk_widget_set_size_request(check, DluToPixelsX(w), DluToPixelsY(h));
  gtk_fixed_put(GTK_FIXED(fixed_), check, DluToPixelsX(x), DluToPixelsY(y));
  controls_[id] = check;
  return check;
}

GtkWidget* CSetupPage::AddCombo(int id, int x, int y, int w) {
  GtkWidget* combo = gtk_combo_box_text_new();
  // A height of -1 keeps the combo's natural height.
  gtk_widget_set_size_request(combo, DluToPixelsX(w), -1);
  gtk_fixed_put(GTK_FIXED(fixed_), combo, DluToPixelsX(x), DluToPixelsY(y));
  controls_[id] = combo;
  return combo;
}

GtkWidget* CSetupPage::AddSlider(int id, int x, int y, int w, int h) {
  // The 0..1 range is a placeholder; SetSlider sets the real range and position.
  GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 1, 1);
  gtk_scale_set_draw_value(GTK_SCALE(scale), FALSE);
  gtk_scale_set_digits(GTK_SCALE(scale), 0);
  // Rounding to zero digits makes a dragged slider stop on whole numbers.
  gtk_range_set_round_digits(GTK_RANGE(scale), 0);
  gtk_widget_set_size_request(scale, DluToPixelsX(w), DluToPixelsY(h));
  gtk_fixed_put(GTK_FIXED(fixed_), scale, DluToPixelsX(x), DluToPixelsY(y));
  controls_[id] = scale;
  return scale;
}

void CSetupPage::SetTooltip(int id, const char* key) {
  GtkWidget* w = Control(id);
  if (w == nullptr) return;
  const std::string text = DisplayText(ctx_.lua->GetMsgText(key));
  // An empty message clears the tooltip instead of showing an empty one.
  gtk_widget_set_tooltip_text(w, text.empty() ? nullptr : text.c_str());
}

// ---------------------------------------------------------------------------
// CSetupOption: the System page

CSetupOption::CSetupOption(PageContext ctx)
    : CSetupPage(ctx, "시스템", 311, 242, kBitmapSystemPage, 0, "setup-system") {}

void CSetupOption::OnInitDialog() {
  // Guards against a second call adding every control again.
  if (initialised_) return;
  LoadBackground();

  AddLabel("그래픽 API", 92, 0, 61, 8, kIdApiCaption);
  AddCombo(kIdApiList, 100, 10, 120);
  AddLabel("그래픽 장치", 92, 29);
  AddCombo(kIdDeviceList, 100, 40, 120);
  AddLabel("해상도", 92, 59);
  AddCombo(kIdModeList, 100, 69, 120);
  AddCheck(kIdFullScreen, "전체 화면", 97, 91, 46, 10);
  AddCheck(kIdMouseExclusive, "마우스 고정", 166, 91, 53, 10);
  AddLabel("스프라이트 품질", 105, 111);
  AddLabel("텍스쳐 품질", 163, 111);
  AddSlider(kIdSprite, 107, 123, 46, 15);
  AddSlider(kIdTexture, 159, 123, 46, 15);
  AddLabel("낮음", 107, 139);
  AddLabel("낮음", 160, 139);
  AddLabel("높음", 138, 139);
  AddLabel("높음", 190, 139);
  AddLabel("사운드", 92, 157);
  AddLabel("배경음", 102, 171);
  AddSlider(kIdBgmVolume, 102, 179, 104, 10);
  AddCheck(kIdBgmOn, "켜기", 209, 184, 26, 8);
  AddLabel("최소", 103, 189);
  AddLabel("최대", 191, 189);
  AddLabel("효과음", 102, 203);
  AddSlider(kIdEffectVolume, 102, 211, 104, 10);
  AddCheck(kIdSoundOn, "켜기", 209, 214, 30, 8);
  AddCheck(kIdNoSound, "사운드 없음", 242, 214, 50, 8);
  AddLabel("최소", 102, 222);
  AddLabel("최대", 191, 222);

  // Controls are filled before any handler is connected, so the fill cannot write back into the
  // record through a signal.
  InitControls();
  ConnectHandlers();

  SetTooltip(kIdDeviceList, "Device");
  SetTooltip(kIdModeList, "Mode");
  SetTooltip(kIdFullScreen, "FullScreen");
  SetTooltip(kIdMouseExclusive, "MouseExclusive");
  SetTooltip(kIdSprite, "Sprite");
  SetTooltip(kIdTexture, "Texture");
  SetTooltip(kIdBgmVolume, "Bgm_Volume");
  SetTooltip(kIdEffectVolume, "Effect_Volume");
  SetTooltip(kIdBgmOn, "bgm");
  SetTooltip(kIdSoundOn, "sound");
  SetTooltip(kIdNoSound, "NoSound");
  gtk_widget_show_all(fixed_);
  initialised_ = true;
}

void CSetupOption::ConnectHandlers() {
  using Self = CSetupOption;
  auto check = [this](int id, void (*fn)(Self*, GtkWidget*)) { Connect<Self>(Control(id), "toggled", this, fn); };
  check(kIdFullScreen, [](Self* p, GtkWidget* w) {
    // Every handler checks filling_, so changes made by FillCombo, SetCheck or SetSlider do not
    // reach the record.
    if (!p->filling_) p->ctx_.record->full_screen = IsChecked(w);
  });
  check(kIdMouseExclusive, [](Self* p, GtkWidget* w) {
    if (!p->filling_) p->ctx_.record->mouse_exclusive = IsChecked(w);
  });
  check(kIdBgmOn, [](Self* p, GtkWidget* w) {
    if (!p->filling_) p->ctx_.record->bgm = IsChecked(w);
  });
  check(kIdSoundOn, [](Self* p, GtkWidget* w) {
    if (!p->filling_) p->ctx_.record->sound = IsChecked(w);
  });
  check(kIdNoSound, [](Self* p, GtkWidget* w) {
    // This box is inverted: checked writes 0 to sound_mode. That matches InitControls, which
    // checks the box when sound_mode is 0.
    if (!p->filling_) p->ctx_.record->sound_mode = IsChecked(w) ? 0 : 1;
  });

  // The record follows a slider's position as the player moves it.
  auto slider = [this](int id, void (*fn)(Self*, GtkWidget*)) {
    Connect<Self>(Control(id), "value-changed", this, fn);
  };
  slider(kIdSprite, [](Self* p, GtkWidget* w) {
    // Adding 0.5 before the cast rounds to the nearest step; the values are never negative, so a
    // position of 1.6 becomes 2.
    if (!p->filling_) p->ctx_.record->sprite_mode = static_cast<int>(gtk_range_get_value(GTK_RANGE(w)) + 0.5);
  });
  slider(kIdTexture, [](Self* p, GtkWidget* w) {
    if (!p->filling_) p->ctx_.record->texture_mode = static_cast<int>(gtk_range_get_value(GTK_RANGE(w)) + 0.5);
  });
  slider(kIdBgmVolume, [](Self* p, GtkWidget* w) {
    if (!p->filling_) p->ctx_.record->bgm_volume = static_cast<int>(gtk_range_get_value(GTK_RANGE(w)) + 0.5);
  });
  slider(kIdEffectVolume, [](Self* p, GtkWidget* w) {
    if (!p->filling_) p->ctx_.record->effect_volume = static_cast<int>(gtk_range_get_value(GTK_RANGE(w)) + 0.5);
  });

  auto list = [this](int id, void (*fn)(Self*, GtkWidget*)) { Connect<Self>(Control(id), "changed", this, fn); };
  // A choice made by the player cascades: a new API rebuilds the device list, and a new device
  // rebuilds the mode list.
  list(kIdApiList, [](Self* p, GtkWidget*) {
    if (!p->filling_) p->OnApiChosen();
  });
  list(kIdDeviceList, [](Self* p, GtkWidget*) {
    if (!p->filling_) p->OnDeviceChosen();
  });
  list(kIdModeList, [](Self* p, GtkWidget*) {
    if (!p->filling_) p->OnModeChosen();
  });
}

void CSetupOption::FillCombo(int id, const std::vector<std::string>& labels, int pos) {
  GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(Control(id));
  // The previous flag value is restored rather than cleared, so nested fills leave the outer fill
  // still suppressed.
  const bool was_filling = std::exchange(filling_, true);
  gtk_combo_box_text_remove_all(combo);
  for (const std::string& label : labels) gtk_combo_box_text_append_text(combo, DisplayText(label).c_str());
  // A pos of -1 leaves no item active. The "changed" signal this raises is ignored while filling_
  // is set.
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), pos);
  filling_ = was_filling;
}

// Returns -1 when no item is active.
int CSetupOption::Selection(int id) const { return gtk_combo_box_get_active(GTK_COMBO_BOX(Control(id))); }

void CSetupOption::SetCheck(int id, bool on) {
  const bool was_filling = std::exchange(filling_, true);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Control(id)), on);
  filling_ = was_filling;
}

void CSetupOption::SetSlider(int id, int lo, int hi, int pos) {
  const bool was_filling = std::exchange(filling_, true);
  // The range is set before the value so the value is not clamped to the old range; a volume of 64
  // set on the 0..1 placeholder would end up as 1.
  gtk_range_set_range(GTK_RANGE(Control(id)), lo, hi);
  gtk_range_set_value(GTK_RANGE(Control(id)), pos);
  filling_ = was_filling;
}

void CSetupOption::InitControls() {
  CRegistry& r = *ctx_.record;
  api_list_ = BuildApiList();
  std::vector<std::string> labels;
  for (const RenderApiEntry& e : api_list_) labels.push_back(e.label);
  // The API is matched against the saved device choice. OnApiChosen is called directly because
  // FillCombo suppresses the changed handler.
  FillCombo(kIdApiList, labels, ChooseApi(api_list_, CurrentDeviceEntry(SavedChoiceOf(r))));
  OnApiChosen();

  // Checks and sliders are set after the device cascade has finished.
  SetCheck(kIdFullScreen, r.full_screen != 0);
  SetCheck(kIdMouseExclusive, r.mouse_exclusive != 0);
  SetSlider(kIdSprite, 0, 2, r.sprite_mode);
  SetSlider(kIdTexture, 0, 2, r.texture_mode);
  SetSlider(kIdBgmVolume, 0, 127, r.bgm_volume);
  SetCheck(kIdBgmOn, r.bgm != 0);
  SetSlider(kIdEffectVolume, 0, 127, r.effect_volume);
  SetCheck(kIdSoundOn, r.sound != 0);
  SetCheck(kIdNoSound, r.sound_mode == 0);
}

void CSetupOption::OnApiChosen() {
  CRegistry& r = *ctx_.record;
  const int sel = Selection(kIdApiList);
  // An out-of-range selection takes a default RenderApiEntry, and its api value is written to
  // render_system.
  chosen_api_ = sel >= 0 && sel < static_cast<int>(api_list_.size()) ? api_list_[sel] : RenderApiEntry{};
  r.render_system = chosen_api_.api;

  device_list_ = ctx_.lists->BuildDeviceList(chosen_api_.api);
  std::vector<std::string> labels;
  for (const DeviceEntry& e : device_list_) labels.push_back(e.description);
  // SavedChoiceOf now sees the render_system just written, so the device is matched for the chosen
  // API.
  FillCombo(kIdDeviceList, labels, ChooseDevice(device_list_, CurrentDeviceEntry(SavedChoiceOf(r))));
  OnDeviceChosen();
}

void CSetupOption::OnDeviceChosen() {
  CRegistry& r = *ctx_.record;
  const int sel = Selection(kIdDeviceList);
  const bool valid = sel >= 0 && sel < static_cast<int>(device_list_.size());
  chosen_device_ = valid ? device_list_[sel] : DeviceEntry{};
  if (chosen_api_.api == kApiDirectX7) {
    r.device_name.Set(chosen_device_.description);  // cut to 39 characters
    r.guid_device = chosen_device_.device_guid;
    r.guid_driver = chosen_device_.driver_guid;
    // device_cnt is the list position of the device, or -1 when none is selected. It is written
    // only for kApiDirectX7.
    r.device_cnt = valid ? sel : -1;
  } else if (chosen_api_.api == kApiDirectX9) {
    r.dx9_device_id = chosen_device_.adapter_id;
    r.dx9_device_name.Set(chosen_device_.adapter_name);  // cut to 31 characters
  }

  mode_list_ = ctx_.lists->BuildModeList(chosen_device_.api, chosen_device_.index);
  std::vector<std::string> labels;
  for (const ModeEntry& e : mode_list_) labels.push_back(e.label);
  // The mode is matched against the record's current width, height and depth, so a device change
  // keeps the resolution when the new list offers it.
  FillCombo(kIdModeList, labels, ChooseMode(mode_list_, r.width, r.height, r.bit_per_pixel));
  OnModeChosen();
}

void CSetupOption::OnModeChosen() {
  CRegistry& r = *ctx_.record;
  const int sel = Selection(kIdModeList);
  const bool valid = sel >= 0 && sel < static_cast<int>(mode_list_.size());
  chosen_mode_ = valid ? mode_list_[sel] : ModeEntry{};
  r.width = chosen_mode_.width;
  r.height = chosen_mode_.height;
  r.bit_per_pixel = chosen_mode_.bits_per_pixel;
  // Width, height and depth are always written; mode_cnt only for kApiDirectX7.
  if (chosen_api_.api == kApiDirectX7) r.mode_cnt = valid ? sel : -1;
}

void CSetupOption::OnOK(GtkWindow* owner) {
  // Asks for confirmation with the "ISOK" message text, using OK and Cancel buttons.
  const std::string text = DisplayText(ctx_.lua->GetMsgText("ISOK"));
  GtkWidget* box =
      gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK_CANCEL, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Setup");
  const gint answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // Cancel, or closing the box, clears SaveConfirmed; CSetupSheet::OnOK still closes the sheet
  // afterwards.
  if (answer != GTK_RESPONSE_OK) {
    SaveConfirmed = false;
    return;
  }
  SaveConfirmed = true;
  // A file of that name is left alone: the save's file steps then fail.
  const GameFolder& folder = ctx_.lua->Folder();
  const std::string path = folder.Resolve(kSaveFolder);
  // The save folder is created only when nothing exists at that path.
  if (!folder.fs->Exists(path)) folder.fs->CreateDirectories(path);
}

// ---------------------------------------------------------------------------
// CSetupCMD: the Option page

const std::array<CSetupCMD::Box, kSwitchCount>& CSetupCMD::Boxes() {
  // In the order of the switches (kCmdOnOffKeys after "/bgm" and "/sound").
  static const std::array<Box, kSwitchCount> boxes = {{
      {1026, "거래 신청", "notrade", 124, 21, 43, 10, "/notrade", "notrade"},
      {1035, "쉬프트키", "noshift", 179, 21, 51, 10, "/noshift", "noshift"},
      {1044, "컨트롤키", "noctrl", 237, 21, 43, 10, "/noctrl", "noctrl"},
      {1027, "스킬 실패", "skillfail", 124, 87, 45, 11, "/skillfail", "skillfail"},
      {1036, "채팅", "notalkmsg", 179, 87, 44, 11, "/notalkmsg", "notalkmsg"},
      {1045, "채팅2", "notalkmsg2", 237, 87, 49, 11, "/notalkmsg2", "notalkmsg2"},
      {1028, "이름 표시", "showname", 124, 103, 46, 10, "/showname", "showname"},
      {1018, "안개", "fog", 124, 156, 35, 10, "/fog", "fog"},
      {1046, "오오라", "aura", 179, 156, 36, 10, "/aura", "aura"},
      {1029, "윈도우 이동", "window", 124, 36, 49, 10, "/window", "window"},
      {1038, "미스 표시", "miss", 124, 119, 47, 10, "/miss", "miss"},
      {1047, "이펙트 표시", "effect", 237, 155, 46, 11, "/effect", "effect"},
      {1031, "상점 이용", "shopping", 179, 36, 41, 10, "/shopping", "shopping"},
      {1040, "상태아이콘", "stateinfo", 179, 103, 50, 10, "/stateinfo", "stateinfo"},
      {1048, "접속 메시지", "loginout", 237, 103, 49, 10, "/loginout", "loginout"},
      {1032, "자동 타겟팅", "snap", 237, 36, 50, 10, "/snap", "snap"},
      {1041, "아이템 줍기", "itemsnap", 124, 51, 52, 10, "/itemsnap", "itemsnap"},
      {1049, "카메라 고정", "camera", 179, 51, 53, 10, "/camera", "camera"},
      {1033, "호문클루스", "hoai", 124, 207, 49, 10, "/hoai", "hoai"},
      {1042, "용병", "merai", 179, 207, 30, 10, "/merai", "merai"},
      {1013, "음영 표시", "lightmap", 124, 171, 39, 10, "/lightmap", "lightmap"},
  }};
  // Built on the first call. The toggle handler and SetChecks find each record field through
  // switch_key, and the ids tie each box to its control.
  return boxes;
}

// The Option page draws its background 25 pixels from the left.
CSetupCMD::CSetupCMD(PageContext ctx) : CSetupPage(ctx, "옵션", 293, 226, kBitmapOptionPage, 25, "setup-option") {}

void CSetupCMD::OnInitDialog() {
  if (initialised_) return;
  LoadBackground();
  AddLabel("- 편의 기능", 119, 8);
  AddLabel("- 알림 기능", 119, 74);
  AddLabel("- 이펙트", 119, 143);
  AddLabel("- 인공지능", 119, 194);
  // Each page has its own controls_ map, so ids such as 1035 that also appear on the System page
  // do not clash.
  for (const Box& box : Boxes()) AddCheck(box.id, box.text, box.x, box.y, box.w, box.h);
  // The checks are filled before the handlers below are connected.
  SetChecks();
  for (const Box& box : Boxes()) {
    Connect<CSetupCMD>(Control(box.id), "toggled", this, [](CSetupCMD* page, GtkWidget* w) {
      if (page->setting_) return;
      // All boxes share this handler. It finds the box whose control is the toggled widget and
      // writes that box's switch.
      for (const Box& b : Boxes()) {
        if (page->Control(b.id) == w) *page->ctx_.record->SwitchField(b.switch_key) = IsChecked(w);
      }
    });
    SetTooltip(box.id, box.tooltip_key);
  }
  gtk_widget_show_all(fixed_);
  initialised_ = true;
}

void CSetupCMD::SetChecks() {
  // setting_ silences the toggle handlers while the checks are refilled, for example after
  // OnReset.
  const bool was_setting = std::exchange(setting_, true);
  for (const Box& box : Boxes()) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Control(box.id)), *ctx_.record->SwitchField(box.switch_key) != 0);
  }
  setting_ = was_setting;
}

// ---------------------------------------------------------------------------
// CSetupSheet

CSetupSheet::CSetupSheet(const char* caption, PageContext ctx) : ctx_(ctx), system_(ctx), option_(ctx) {
  InstallStyle();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The sheet keeps its own reference to the window until its destructor.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), caption);
  gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  AddClass(window_, "tessaril-setup");
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<CSetupSheet*>(self)->OnCancel();
                     // Returning TRUE stops GTK from destroying the window; closing it only
                     // cancels and hides it.
                     return TRUE;
                   }),
                   this);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 7);
  gtk_container_set_border_width(GTK_CONTAINER(column), 7);
  gtk_container_add(GTK_CONTAINER(window_), column);

  notebook_ = gtk_notebook_new();
  gtk_box_pack_start(GTK_BOX(column), notebook_, TRUE, TRUE, 0);
  for (CSetupPage* page : {static_cast<CSetupPage*>(&system_), static_cast<CSetupPage*>(&option_)}) {
    // Each page's GtkFixed is appended empty; its controls are added later by the page's
    // OnInitDialog.
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook_), page->Widget(), gtk_label_new(page->Caption().c_str()));
  }

  // OK, Cancel, the place Apply had, and the reset button where Help was;
  // the row sits 10 pixels further left than a plain sheet's.
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(row, GTK_ALIGN_END);
  gtk_widget_set_margin_end(row, 10);
  gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
  const int bw = DluToPixelsX(50), bh = DluToPixelsY(14);
  auto button = [&](const char* text) {
    GtkWidget* b = gtk_button_new_with_label(text);
    gtk_widget_set_size_request(b, bw, bh);
    gtk_box_pack_start(GTK_BOX(row), b, FALSE, FALSE, 0);
    return b;
  };
  ok_ = button("확인");
  cancel_ = button("취소");
  // An empty box the size of a button keeps a gap between Cancel and the reset button.
  GtkWidget* apply_place = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(apply_place, bw, bh);
  gtk_box_pack_start(GTK_BOX(row), apply_place, FALSE, FALSE, 0);
  reset_ = button("초기화");
  gtk_widget_set_name(reset_, "1050");
  gtk_widget_set_can_default(ok_, TRUE);
  // Makes OK the window's default button.
  gtk_window_set_default(GTK_WINDOW(window_), ok_);

  g_signal_connect(ok_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<CSetupSheet*>(self)->OnOK();
                   }),
                   this);
  g_signal_connect(cancel_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<CSetupSheet*>(self)->OnCancel();
                   }),
                   this);
  g_signal_connect(reset_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<CSetupSheet*>(self)->OnReset();
                   }),
                   this);
}

CSetupSheet::~CSetupSheet() {
  // Unregisters the sheet if it is still the active one.
  if (g_active_sheet == this) g_active_sheet = nullptr;
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(notebook_, this);
  // The window is destroyed, and then the sheet's own reference is released.
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  // The loop exists only once DoModal has run.
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

CSetupSheet* CSetupSheet::Active() { return g_active_sheet; }

GtkWidget* CSetupSheet::Button(int id) const {
  switch (id) {
    case kIdOk:
      return ok_;
    case kIdCancel:
      return cancel_;
    case kIdReset:
      return reset_;
    default:
      return nullptr;
  }
}

void CSetupSheet::OnInitDialog() {
  // The first page is made with the sheet; the other when it is first shown.
  system_.OnInitDialog();
  // The Option page is built on the first switch to it; its initialised_ guard makes later
  // switches do nothing. If the player never opens it, OnOK and OnReset skip it.
  g_signal_connect(notebook_, "switch-page", G_CALLBACK(+[](GtkNotebook*, GtkWidget* page, guint, gpointer self) {
                     auto* sheet = static_cast<CSetupSheet*>(self);
                     if (page == sheet->option_.Widget()) sheet->option_.OnInitDialog();
                   }),
                   this);
}

CSetupSheet::Result CSetupSheet::DoModal() {
  OnInitDialog();
  // The result starts as cancelled, so the loop reports kCancelled unless Close is called with
  // another result.
  result_ = kCancelled;
  if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
  gtk_widget_show_all(window_);
  g_active_sheet = this;
  // Blocks in a nested loop until Close quits it; Active returns this sheet meanwhile.
  g_main_loop_run(loop_);
  g_active_sheet = nullptr;
  gtk_widget_hide(window_);
  return result_;
}

void CSetupSheet::Close(Result result) {
  result_ = result;
  gtk_widget_hide(window_);
  // Called outside DoModal, Close only hides the window and stores the result.
  if (loop_ != nullptr && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

void CSetupSheet::OnOK() {
  // Every created page applies; only the System page does anything.
  if (system_.Initialised()) system_.OnOK(GTK_WINDOW(window_));
  Close(kOk);
}

void CSetupSheet::OnCancel() { Close(kCancelled); }

void CSetupSheet::OnReset() {
  // The record is reset first, then the System page is refilled. Its device cascade writes the
  // chosen API, device and mode back into the record.
  ctx_.record->ResetToDefaults(*ctx_.lua);
  if (system_.Initialised()) system_.InitControls();
  // An Option page not yet built picks up the reset values from SetChecks when it is first shown.
  if (option_.Initialised()) option_.SetChecks();
}

// ---------------------------------------------------------------------------
// CSetupApp

CSetupApp::CSetupApp(SetupEnvironment env) : env_(std::move(env)) {}

bool CSetupApp::InitInstance() {
  if (!CRegistry::CrateInstance()) {
    // Shown with a fixed text, because nothing has been loaded yet.
    env_.boxes->Show("fail CRegistry::CrateInstance()", "Setup", platform::MsgButtons::kOk);
    return false;
  }
  // Beside a running game client the tool reads only the refusal text.
  if (env_.game_client_running && env_.game_client_running()) {
    env_.boxes->Show(env_.lua->GetMsgText("alreadyclient"), "Message", platform::MsgButtons::kOk);
    return false;
  }
  CRegistry& record = *CRegistry::GetInstance();
  SettingsStore store(record, *env_.lua, *env_.registry);
  // Loads before the sheet is built, so the pages start from the saved values.
  store.Load();
  {
    // The inner scope destroys the sheet and its window before the save runs.
    CSetupSheet sheet(kSheetCaption, PageContext{&record, env_.lua, env_.lists});
    sheet.DoModal();
  }
  // Saves only after the System page's confirmation was accepted.
  if (SaveConfirmed) store.Save();
  return false;
}

int CSetupApp::ExitInstance() {
  CRegistry::DestroyInstance();
  // The device lists may be absent, in which case there is nothing to free.
  if (env_.lists != nullptr) env_.lists->FreeDevices7();
  return 0;
}

}  // namespace tessaril::setup
