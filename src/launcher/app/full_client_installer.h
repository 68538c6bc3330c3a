// The patch engine's full-client step, done by the full-client downloader
// with the engine as its owner.
#pragma once

#include "fullclient/full_downloader.h"
#include "patch/patch_engine.h"

namespace tessaril::launcher {

// Forwards the downloader's message formatting, progress and status text to the engine; it keeps
// only a reference, so the engine must outlive this owner.
class EngineDownloadOwner : public fullclient::DownloadOwner {
 public:
  explicit EngineDownloadOwner(patch::CPatchEngine& engine) : engine_(engine) {}
  std::string FormatMsg(int id, std::string_view arg) override { return engine_.FormatMsg(id, arg); }
  void SetPercent(float percent) override { engine_.SetPercent(percent); }
  // The text goes in as the argument of a "%s" format, so it is never itself used as the format
  // string.
  void SetStatusText(const std::string& text) override { engine_.SetStatus("%s", text.c_str()); }

 private:
  patch::CPatchEngine& engine_;
};

class FullClientStep : public patch::FullClientInstaller {
 public:
  explicit FullClientStep(patch::CPatchEngine& engine) : engine_(engine), owner_(engine) {}

  // Each run copies the three address settings from the engine's config into a new downloader; a
  // failed download gives kFailed, otherwise NeedsRestart chooses between kInstalledRestart and
  // kInstalled.
  Result Run() override {
    const patch::LauncherConfig& config = engine_.Settings();
    fullclient::DownloadSettings settings;
    settings.full_address = config.g_full_address;
    settings.inf_file_name = config.g_inf_file_name;
    settings.patch_up_name = config.g_patch_up_name;
    fullclient::FullDownloader downloader(&owner_, settings);
    if (!downloader.Run()) return Result::kFailed;
    return downloader.NeedsRestart() ? Result::kInstalledRestart : Result::kInstalled;
  }

 private:
  patch::CPatchEngine& engine_;
  EngineDownloadOwner owner_;
};

}  // namespace tessaril::launcher
