// A temporary client folder for tests of code that works below the current
// folder: what the engine shows (status lines, message boxes) and writes to
// the trace sink is recorded.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "patch/patch_engine.h"
#include "platform/message_box.h"
#include "support/test_util.h"

namespace tessaril::patch::testing {

// The trace sink reads TESSARIL_TRACE once, at its first line; this points
// it at a file of this process before any test runs.
inline const std::string& TraceFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("tessaril-test-trace-" + std::to_string(::getpid()) + ".log"))
                        .string();
    ::setenv("TESSARIL_TRACE", p.c_str(), 1);
    return p;
  }();
  return path;
}

inline const bool kTraceFileSet = [] {
  TraceFile();
  std::atexit([] { std::remove(TraceFile().c_str()); });
  return true;
}();

// The trace lines written since construction.
class TraceCapture {
 public:
  TraceCapture() : start_(Size()) {}
  std::vector<std::string> Lines() const {
    std::ifstream in(TraceFile(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

 private:
  static uint64_t Size() {
    struct stat st;
    return ::stat(TraceFile().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  uint64_t start_;
};

struct ShownBox {
  std::string caption;
  std::string text;
  bool operator==(const ShownBox&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ShownBox& b) {
  return os << "[" << b.caption << "] " << b.text;
}

class RecordingBoxes : public platform::MessageBoxes {
 public:
  platform::MsgAnswer Show(const std::string& text, const std::string& caption, platform::MsgButtons buttons,
                           platform::MsgIcon) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({caption, text});
    buttons_.push_back(buttons);
    return platform::MsgAnswer::kOk;
  }
  std::vector<ShownBox> Shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<platform::MsgButtons> Buttons() const {
    std::lock_guard lock(mutex_);
    return buttons_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ShownBox> shown_;
  std::vector<platform::MsgButtons> buttons_;
};

class RecordingSink : public platform::ProgressSink {
 public:
  void SetText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
  }
  void SetPos(float) override {}
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// A fresh folder "<root>/client" made the current folder for the test, with
// an English engine whose status lines and boxes are recorded. The current
// folder and the boxes are restored afterwards. `root` has room for what
// must not be written: anything but "client" below it is an escape.
class ClientFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    client_ = root_ / "client";
    std::filesystem::create_directory(client_);
    std::filesystem::current_path(client_);
    platform::SetBoxes(&boxes_);
    engine_.SetProgressSink(&sink_);
  }
  void TearDown() override {
    platform::SetBoxes(nullptr);
    std::filesystem::current_path(old_cwd_);
  }

  // What exists below `dir`: relative path -> content, "<dir>" for folders.
  static std::map<std::string, std::string> TreeOf(const std::string& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string rel = std::filesystem::relative(e.path(), dir).generic_string();
      if (e.is_directory()) {
        tree[rel] = "<dir>";
      } else {
        tree[rel] = tessaril::testing::Text(tessaril::testing::ReadFile(e.path().string()));
      }
    }
    return tree;
  }
  // Entries of the root besides the client folder.
  std::vector<std::string> Escaped() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
      const std::string rel = std::filesystem::relative(e.path(), root_.path()).generic_string();
      if (rel != "client" && rel.rfind("client/", 0) != 0) out.push_back(rel);
    }
    return out;
  }

  tessaril::testing::TempDir root_;
  std::string client_;
  RecordingBoxes boxes_;
  RecordingSink sink_;
  CPatchEngine engine_{UiLanguage::kEnglishUS};

 private:
  std::filesystem::path old_cwd_;
};

}  // namespace tessaril::patch::testing
