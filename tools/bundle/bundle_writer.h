// Writing and reading ".vgz" patch bundles on the publisher's side.
//
// A bundle is a sequence of records, gzip-compressed as a whole:
//   code (1): 'd' folder, 'f' file, 'e' end
//   name length N (1): 1 to 255, the name's zero byte included
//   name (N), zero-terminated, relative to the client folder, '\' separated
//   'f' only: size (4, little-endian), then size bytes of content
// Folders are created one level per record, so a folder's record comes
// after its parent's. The 'e' record ends the bundle; the launcher ignores
// anything after it. A bundle file's name must be "<name>.vgz" with no
// other '.', or the launcher leaves it packed.
//
// BundleWriter emits well-formed records only; tests that need damaged
// bundles append raw bytes to what it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::tools {

inline constexpr uint8_t kBundleFolder = 'd';
inline constexpr uint8_t kBundleFile = 'f';
inline constexpr uint8_t kBundleEnd = 'e';
// The name length byte counts the zero byte, so names hold at most 254.
inline constexpr size_t kMaxBundleNameBytes = 254;

// Why `name` cannot be a record name ("" when it can): empty, longer than
// kMaxBundleNameBytes, or holding a zero byte.
std::string BundleNameProblem(std::string_view name);

// Writes records to a byte sink. Every call returns false, writing
// nothing, when the name cannot be a record name or the sink fails.
class BundleWriter {
 public:
  // Receives the bundle's bytes in order; false stops the writer.
  using Sink = std::function<bool(std::string_view)>;
  explicit BundleWriter(Sink sink) : sink_(std::move(sink)) {}

  bool AddFolder(std::string_view name);
  bool AddFile(std::string_view name, std::string_view content);
  // A file record whose `size` content bytes follow through AddContent.
  bool BeginFile(std::string_view name, uint32_t size);
  bool AddContent(std::string_view bytes) { return sink_(bytes); }
  // The 'e' record, with a one-byte name (the zero byte alone).
  bool End();

 private:
  bool Header(uint8_t code, std::string_view name);
  Sink sink_;
};

// Bundle bytes in memory.
class BundleBuilder {
 public:
  BundleBuilder() : writer_([this](std::string_view b) { bytes_.append(b); return true; }) {}
  // The writer's sink refers to this object.
  BundleBuilder(const BundleBuilder&) = delete;
  BundleBuilder& operator=(const BundleBuilder&) = delete;
  bool AddFolder(std::string_view name) { return writer_.AddFolder(name); }
  bool AddFile(std::string_view name, std::string_view content) { return writer_.AddFile(name, content); }
  void End() { writer_.End(); }
  // Appends bytes as they are (damaged or hand-made records).
  void AddRaw(std::string_view bytes) { bytes_.append(bytes); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  BundleWriter writer_;
};

// `data` as one gzip member (RFC 1952), as gzread reads it.
std::string GzipBytes(std::string_view data);

// One record as listed.
struct BundleRecord {
  char code = 0;
  std::string name;
  uint32_t size = 0;  // 'f' records only
  bool operator==(const BundleRecord&) const = default;
};

// Builds NAME.vgz from the tree below `dir`: a 'd' record for every folder
// (parents first), then an 'f' record for every file, then the 'e' record.
// Names are relative to `dir` with '\' separators; both lists are in byte
// order. Refuses names over kMaxBundleNameBytes, names holding '\', files
// of 4 GiB or more, and anything but folders and regular files (symbolic
// links included). The output is written beside its target and renamed
// over it, and is never bundled itself. False with `*error` set on failure.
bool CreateBundle(const std::string& dir, const std::string& out_path, std::string* error);

// Reads the records of the bundle in the gzip file `path`, up to and
// including the 'e' record. False with `*error` set when the file cannot be
// read, is not gzip, is cut short, holds an unknown code or has no 'e'
// record; `*records` then holds the records read before the problem.
bool ListBundle(const std::string& path, std::vector<BundleRecord>* records, std::string* error);

}  // namespace tessaril::tools
