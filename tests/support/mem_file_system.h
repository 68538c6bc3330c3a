// File-system doubles for tests.
//
// MemFileSystem keeps files in memory and can simulate a power loss: every
// file falls back to what its last Sync made durable, and each write made
// since survives or not by the draw of a seeded generator (a crash may keep
// any subset of unsynced writes). FaultInjectingFileSystem wraps any file
// system and fails the Nth write or the Nth sync with EIO.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"

namespace tessaril::testing {

class MemFileSystem : public platform::FileSystem {
 public:
  struct Data;

  MemFileSystem();
  ~MemFileSystem() override;

  std::error_code Open(const std::string& path, platform::OpenMode mode, platform::Sharing sharing,
                       std::unique_ptr<platform::File>* out) override;
  std::error_code Rename(const std::string& from, const std::string& to) override;
  std::error_code Remove(const std::string& path) override;
  std::error_code CreateDirectories(const std::string& path) override;
  std::error_code ListDir(const std::string& path, std::vector<platform::DirEntry>* out) override;
  bool Exists(const std::string& path) override;
  bool IsDirectory(const std::string& path) override;
  std::error_code FreeSpace(const std::string& path, uint64_t* bytes) override;
  std::error_code SyncDir(const std::string& path) override;

  // Content as a reader would see it now.
  std::vector<uint8_t> Content(const std::string& path) const;
  // Creates or replaces a file, durable at once.
  void SetContent(const std::string& path, std::vector<uint8_t> bytes);

  // Every file loses what was not synced, except that each unsynced write
  // (or truncation) is kept with probability `keep`, in its original order.
  void PowerLoss(uint32_t seed, double keep = 0.5);

 private:
  static std::string Normalize(const std::string& path);
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Data>> files_;
  std::set<std::string> dirs_;
};

class FaultInjectingFileSystem : public platform::FileSystem {
 public:
  explicit FaultInjectingFileSystem(platform::FileSystem& base) : base_(base) {}

  // The Nth write (or sync) from now fails with EIO; 0 disables. With
  // `sticky`, every later one fails too.
  void FailNthWrite(uint64_t n, bool sticky = false);
  void FailNthSync(uint64_t n, bool sticky = false);
  uint64_t Writes() const { return writes_; }
  uint64_t Syncs() const { return syncs_; }
  bool Fired() const { return fired_; }

  std::error_code Open(const std::string& path, platform::OpenMode mode, platform::Sharing sharing,
                       std::unique_ptr<platform::File>* out) override;
  std::error_code Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  std::error_code Remove(const std::string& path) override { return base_.Remove(path); }
  std::error_code CreateDirectories(const std::string& path) override {
    return base_.CreateDirectories(path);
  }
  std::error_code ListDir(const std::string& path, std::vector<platform::DirEntry>* out) override {
    return base_.ListDir(path, out);
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  bool IsDirectory(const std::string& path) override { return base_.IsDirectory(path); }
  std::error_code FreeSpace(const std::string& path, uint64_t* bytes) override {
    return base_.FreeSpace(path, bytes);
  }
  std::error_code SyncDir(const std::string& path) override { return base_.SyncDir(path); }

  // Called by the wrapped files.
  std::error_code OnWrite();
  std::error_code OnSync();

 private:
  platform::FileSystem& base_;
  uint64_t writes_ = 0, syncs_ = 0;
  uint64_t fail_write_ = 0, fail_sync_ = 0;
  bool sticky_write_ = false, sticky_sync_ = false;
  bool fired_ = false;
};

}  // namespace tessaril::testing
