// Backing files of archives: something that delivers byte ranges.
//
// CReadPakFile and CWritePakFile read a file on disk through one reusable
// buffer; CMemPakFile serves an archive image held in memory without copying.
// A view returned by Read stays valid until the next Read on the same object
// (for CMemPakFile: until the image changes). Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"

namespace tessaril::archive {

class CPakFile {
 public:
  virtual ~CPakFile() = default;
  virtual uint64_t GetSize() const = 0;
  // `count` bytes at `pos`, or null when they cannot all be delivered.
  virtual const uint8_t* Read(uint64_t pos, uint32_t count) = 0;
};

// A file opened for reading only. Other openers that ask for exclusive use
// are kept out while it is open.
class CReadPakFile : public CPakFile {
 public:
  explicit CReadPakFile(platform::FileSystem& fs = platform::DefaultFileSystem()) : fs_(fs) {}

  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  uint64_t GetSize() const override { return size_; }
  const uint8_t* Read(uint64_t pos, uint32_t count) override;

  // The last failure of Open, Read, Write or Sync.
  std::error_code LastError() const { return error_; }
  // The open file, for copies between files; null when closed.
  platform::File* Handle() { return file_.get(); }

 protected:
  bool OpenWith(const std::string& path, platform::OpenMode mode);

  platform::FileSystem& fs_;
  std::unique_ptr<platform::File> file_;
  uint64_t size_ = 0;
  std::vector<uint8_t> buffer_;
  std::error_code error_;
};

// The main archive, opened for reading and writing (created when missing)
// and held exclusively. Writes are not written through: callers make them
// durable with Sync where order matters.
class CWritePakFile : public CReadPakFile {
 public:
  using CReadPakFile::CReadPakFile;

  bool Open(const std::string& path);
  // All `count` bytes at `pos`; the recorded size grows past them.
  bool Write(uint64_t pos, const void* bytes, size_t count);
  // Copies `count` bytes of `src` at `src_pos` to `pos`, like Write.
  bool CopyFrom(platform::File& src, uint64_t src_pos, uint64_t pos, uint64_t count);
  bool Sync();
  // Starts writing what was written so far out to the disk, without
  // waiting; a later Sync then has less to wait for.
  void StartWriteback();
  bool Truncate(uint64_t size);
};

// A complete archive image in memory (a downloaded patch archive).
class CMemPakFile : public CPakFile {
 public:
  void Reserve(size_t n) { image_.reserve(n); }
  void Append(const void* bytes, size_t count);
  void Clear() { image_.clear(); }

  uint64_t GetSize() const override { return image_.size(); }
  const uint8_t* Read(uint64_t pos, uint32_t count) override;

  const std::vector<uint8_t>& Image() const { return image_; }

 private:
  std::vector<uint8_t> image_;
};

}  // namespace tessaril::archive
