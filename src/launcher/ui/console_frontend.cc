#include "launcher/ui/console_frontend.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace tessaril::launcher {

ConsoleFrontend::ConsoleFrontend(FILE* out) : out_(out), tty_(::isatty(::fileno(out)) != 0) {}

bool ConsoleFrontend::BuildWindow(CLuaHost& host, const LauncherConfig&) {
  const int w = host.GetTableInt("MainFrameInfo", "w");
  const int h = host.GetTableInt("MainFrameInfo", "h");
  std::lock_guard lock(mutex_);
  std::fprintf(out_, "Tessaril launcher (%dx%d, skin %s)\n", w, h,
               host.GetTableString("MainFrameInfo", "SkinName").c_str());
  return true;
}

int ConsoleFrontend::RunModalLoop() {
  const int result = ui_.Run();
  std::lock_guard lock(mutex_);
  if (tty_ && shown_percent_ >= 0) std::fputc('\n', out_);
  for (const Button& b : buttons_) {
    std::fprintf(out_, "button %d \"%s\": %s\n", b.info.id, b.info.tip_text.c_str(),
                 b.enabled ? "enabled" : "disabled");
  }
  std::fflush(out_);
  return result;
}

void ConsoleFrontend::OnPatchRunEnded(bool completed) {
  // After the run (and its completion call into the scripts) there is
  // nothing left for a console launcher to wait for.
  ui_.Post([this, completed] { EndDialog(completed ? 0 : 1); });
}

void ConsoleFrontend::OnInitFailed() {
  ui_.Post([this] { EndDialog(2); });
}

void ConsoleFrontend::CreateButton(const ButtonInfo& info) {
  std::lock_guard lock(mutex_);
  buttons_.push_back({info, info.enabled != 0});
}

void ConsoleFrontend::EnableButton(int32_t id, bool enable) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(buttons_.begin(), buttons_.end(), [&](const Button& b) { return b.info.id == id; });
  if (it != buttons_.end()) it->enabled = enable;
}

void ConsoleFrontend::AddText(const TextInfo&) {}

void ConsoleFrontend::EndDialog(int result) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
  }
  ui_.Quit(result);
}

void ConsoleFrontend::SetText(const std::string& text) {
  std::lock_guard lock(mutex_);
  status_ = text;
  // A download reports its progress every few kilobytes; a line (or a
  // redraw) for each made the output, and writing it, the bottleneck of
  // a run. A new step shows at once, the progress of the same step (a text
  // that differs only in the figures of its last word, "p01.dpf - 10240/
  // 52468557") at most once per interval.
  std::string shape = text;
  const size_t space = shape.rfind(' ');
  const auto last_word = shape.begin() + static_cast<std::ptrdiff_t>(space == std::string::npos ? 0 : space);
  shape.erase(std::remove_if(last_word, shape.end(), [](char c) { return c >= '0' && c <= '9'; }), shape.end());
  const auto now = std::chrono::steady_clock::now();
  const auto interval = tty_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
  if (shape == shown_shape_ && now - shown_at_ < interval) return;
  shown_shape_ = std::move(shape);
  shown_at_ = now;
  if (!tty_) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
    return;
  }
  Draw();
}

void ConsoleFrontend::SetPos(float percent) {
  std::lock_guard lock(mutex_);
  percent_ = std::clamp(static_cast<int>(percent), 0, 100);
  if (tty_ && percent_ != shown_percent_) Draw();
}

void ConsoleFrontend::Draw() {
  constexpr int kWidth = 30;
  const int filled = percent_ * kWidth / 100;
  std::fprintf(out_, "\r\033[K[%s%s] %3d%% %s", std::string(filled, '#').c_str(),
               std::string(kWidth - filled, ' ').c_str(), percent_, status_.c_str());
  std::fflush(out_);
  shown_percent_ = percent_;
}

std::vector<ConsoleFrontend::Button> ConsoleFrontend::Buttons() const {
  std::lock_guard lock(mutex_);
  return buttons_;
}

}  // namespace tessaril::launcher
