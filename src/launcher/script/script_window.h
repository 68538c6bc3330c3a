// What the scripts' C functions ask of the main window.
//
// The window implements it; its calls run on the UI thread. The records
// are those the scripts fill through C_CreateButton and C_AddTextList.
#pragma once

#include <cstdint>
#include <string>

namespace tessaril::launcher {

struct ButtonInfo {
  int32_t id = 0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  int32_t tip_style = 0;
  int32_t enabled = 0;
  std::string tip_text;
  std::string bitmap;
};

struct TextInfo {
  int32_t x = 0, y = 0;
  int32_t r = 0, g = 0, b = 0;
  int32_t point_size = 0;  // tenths of a point
  std::string face;
  std::string text;
};

class ScriptWindow {
 public:
  virtual ~ScriptWindow() = default;
  virtual void CreateButton(const ButtonInfo& info) = 0;
  // The first button with this id only.
  virtual void EnableButton(int32_t id, bool enable) = 0;
  virtual void AddText(const TextInfo& info) = 0;
  virtual void Minimize() = 0;
  // Ends the main window's modal loop.
  virtual void EndDialog(int result) = 0;
};

}  // namespace tessaril::launcher
