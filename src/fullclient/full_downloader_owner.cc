// FullDownloader's reports to its owner: progress, status line, error boxes.
// Without an owner (tests, tools) progress and status go nowhere and boxes
// take the English caption.
#include "fullclient/full_downloader.h"
#include "platform/message_box.h"

namespace tessaril::fullclient {

namespace {

constexpr int kMsgErrorCaption = 18;

}  // namespace

void FullDownloader::SetProgress(float percent) {
  if (owner_ != nullptr) owner_->SetPercent(percent);
}

void FullDownloader::ShowStatus(int id, std::string_view arg) {
  if (owner_ != nullptr) owner_->SetStatusText(owner_->FormatMsg(id, arg));
}

// May run on the background check's thread as well as the worker's: the
// owner's FormatMsg must allow that.
void FullDownloader::ShowError(const std::string& text) {
  const std::string caption = owner_ != nullptr ? owner_->FormatMsg(kMsgErrorCaption, "") : "Error";
  platform::Boxes().Show(text, caption, platform::MsgButtons::kOk, platform::MsgIcon::kError);
}

void FullDownloader::ShowErrorCode(std::string_view identifier, uint32_t code) {
  ShowError(WithCode(identifier, code));
}

}  // namespace tessaril::fullclient
