// Fixtures for launcher tests: a client folder as the current folder,
// recorded message boxes, a recording window, compiled Lua chunks.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "launcher/script/script_window.h"
#include "platform/message_box.h"
#include "support/test_util.h"

namespace tessaril::testing {

struct ShownBox {
  std::string text;
  std::string caption;
  bool operator==(const ShownBox&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ShownBox& b) {
  return os << "[" << b.caption << "] " << b.text;
}

class RecordingBoxes : public platform::MessageBoxes {
 public:
  platform::MsgAnswer Show(const std::string& text, const std::string& caption, platform::MsgButtons,
                           platform::MsgIcon) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({text, caption});
    return platform::MsgAnswer::kOk;
  }
  std::vector<ShownBox> Shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    shown_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<ShownBox> shown_;
};

class RecordingWindow : public launcher::ScriptWindow {
 public:
  void CreateButton(const launcher::ButtonInfo& info) override {
    std::lock_guard lock(mutex_);
    buttons.push_back(info);
    calls.push_back("CreateButton " + std::to_string(info.id));
  }
  void EnableButton(int32_t id, bool enable) override {
    std::lock_guard lock(mutex_);
    calls.push_back("EnableButton " + std::to_string(id) + " " + (enable ? "1" : "0"));
  }
  void AddText(const launcher::TextInfo& info) override {
    std::lock_guard lock(mutex_);
    texts.push_back(info);
    calls.push_back("AddText " + info.text);
  }
  void Minimize() override {
    std::lock_guard lock(mutex_);
    calls.push_back("Minimize");
  }
  void EndDialog(int result) override {
    std::lock_guard lock(mutex_);
    calls.push_back("EndDialog " + std::to_string(result));
  }

  std::mutex mutex_;
  std::vector<launcher::ButtonInfo> buttons;
  std::vector<launcher::TextInfo> texts;
  std::vector<std::string> calls;
};

// A temporary client folder that is the current folder for the test, with
// message boxes recorded.
class ClientFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file below the client folder ('\' or '/' separators).
  void Put(const std::string& rel, const std::string& content);
  std::string Path(const std::string& rel) const { return dir_ / rel; }

  TempDir dir_;
  RecordingBoxes boxes_;

 private:
  std::string old_cwd_;
};

// Compiles Lua source with luac5.1 (a native chunk of this platform).
std::string CompileLua(const std::string& source);
// The same chunk in the 32-bit layout the game ships.
std::string To32Bit(const std::string& native_chunk);

}  // namespace tessaril::testing
