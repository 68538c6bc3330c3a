/*
 * Implements the disk and memory archive backings. The disk classes keep one open file, its
 * recorded size and the last error, and route every result through error_ so LastError reports the
 * latest failure. Read copies into buffer_, while the memory class returns pointers into its
 * image.
 */
#include "archive/pak_file.h"

#include <cerrno>
#include <cstring>

namespace tessaril::archive {

bool CReadPakFile::OpenWith(const std::string& path, platform::OpenMode mode) {
  // Closing first means a failed open leaves the object closed rather than on the old file. file_
  // is set only after Size succeeds, so a file whose size cannot be read is dropped here.
  Close();
  std::unique_ptr<platform::File> file;
  error_ = fs_.Open(path, mode, platform::Sharing::kExclusive, &file);
  if (!error_) error_ = file->Size(&size_);
  if (error_) return false;
  file_ = std::move(file);
  return true;
}

bool CReadPakFile::Open(const std::string& path) {
  return OpenWith(path, platform::OpenMode::kRead);
}

void CReadPakFile::Close() {
  file_.reset();
  size_ = 0;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

const uint8_t* CReadPakFile::Read(uint64_t pos, uint32_t count) {
  // Checking pos > size_ first keeps size_ - pos from wrapping, so pos + count is never formed.
  if (file_ == nullptr || pos > size_ || count > size_ - pos) return nullptr;
  static const uint8_t kNothing = 0;
  // A zero-length read succeeds with a non-null pointer and never touches the file.
  if (count == 0) return &kNothing;
  // Resizing may reallocate, which is what ends the previous view.
  buffer_.resize(count);
  error_ = file_->ReadExactAt(pos, buffer_.data(), count);
  return error_ ? nullptr : buffer_.data();
}

bool CWritePakFile::Open(const std::string& path) {
  return OpenWith(path, platform::OpenMode::kReadWrite);
}

bool CWritePakFile::Write(uint64_t pos, const void* bytes, size_t count) {
  if (file_ == nullptr) return false;
  error_ = file_->WriteAt(pos, bytes, count);
  if (error_) return false;
  // A write past the end grows size_; a write inside the file leaves it unchanged.
  if (pos + count > size_) size_ = pos + count;
  return true;
}

bool CWritePakFile::CopyFrom(platform::File& src, uint64_t src_pos, uint64_t pos, uint64_t count) {
  if (file_ == nullptr) return false;
  error_ = src.CopyTo(src_pos, *file_, pos, count);
  if (error_) return false;
  if (pos + count > size_) size_ = pos + count;
  return true;
}

bool CWritePakFile::Sync() {
  if (file_ == nullptr) return false;
  error_ = file_->Sync();
  return !error_;
}

void CWritePakFile::StartWriteback() {
  if (file_ != nullptr) file_->StartWriteback();
}

bool CWritePakFile::Truncate(uint64_t size) {
  if (file_ == nullptr) return false;
  error_ = file_->Truncate(size);
  if (error_) return false;
  // size_ is set even when shrinking, so later Reads past the new size fail.
  size_ = size;
  return true;
}

void CMemPakFile::Append(const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  image_.insert(image_.end(), p, p + count);
}

const uint8_t* CMemPakFile::Read(uint64_t pos, uint32_t count) {
  // An empty image returns null even for count 0.
  if (image_.empty() || pos > UINT32_MAX || pos > image_.size() || count > image_.size() - pos) {
    return nullptr;
  }
  return image_.data() + pos;
}

}  // namespace tessaril::archive
