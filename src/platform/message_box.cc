/*
 * Provides the terminal fallback for message boxes and a process-wide, atomically swapped pointer
 * to the boxes in use. SetBoxes does not take ownership, so an installed object has to outlive its
 * use through Boxes.
 */
#include "platform/message_box.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tessaril::platform {

MsgAnswer ConsoleMessageBoxes::Show(const std::string& text, const std::string& caption, MsgButtons buttons,
                                    MsgIcon) {
  static std::mutex mutex;
  MsgAnswer answer = buttons == MsgButtons::kOk         ? MsgAnswer::kOk
                     : buttons == MsgButtons::kOkCancel ? MsgAnswer::kCancel
                                                        : MsgAnswer::kNo;
  std::lock_guard lock(mutex);
  std::string shown = text;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  std::fprintf(stderr, "[%s] %s", caption.c_str(), shown.c_str());
  if (buttons != MsgButtons::kOk) std::fprintf(stderr, " -> %s", answer == MsgAnswer::kNo ? "No" : "Cancel");
  std::fprintf(stderr, "\n");
  return answer;
}

namespace {

ConsoleMessageBoxes console_boxes;
std::atomic<MessageBoxes*> installed{nullptr};

}  // namespace

MessageBoxes& Boxes() {
  MessageBoxes* b = installed.load();
  return b != nullptr ? *b : console_boxes;
}

void SetBoxes(MessageBoxes* boxes) { installed.store(boxes); }

}  // namespace tessaril::platform
