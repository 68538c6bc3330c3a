/*
 * Builds and checks gzip-compressed bundles, a flat stream of records: a code byte, a length byte
 * counting the name plus its closing zero byte, the name, and for files a little-endian 32-bit
 * size followed by the content. BundleWriter encodes the records and hands each byte run to its
 * sink, which CreateBundle points at a gzip stream. CreateBundle walks a folder, collects and
 * sorts folder and file names, writes them through a temporary file in the output's directory and
 * renames that file over the output only after every step succeeded. ListBundle reads such a file
 * back record by record until the end record and then checks that the gzip stream inflates cleanly
 * to its end.
 */
#include "bundle/bundle_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "patch/patch_list.h"
#include "platform/bytes.h"
#include "platform/unique_fd.h"

namespace tessaril::tools {

namespace {

namespace fs = std::filesystem;

// Chunk size for file reads and gzread requests, so no single request exceeds what gzread's
// unsigned length can express.
constexpr size_t kBufferSize = 64 * 1024;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// Reads exactly `n` bytes; false at the end of the stream or on an error.
bool GzReadExact(gzFile in, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    // gzread takes an unsigned count, so a large `n` is read in chunks of at most kBufferSize.
    const unsigned want = static_cast<unsigned>(std::min<size_t>(n, kBufferSize));
    const int got = gzread(in, p, want);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The stream's error, "" when it has none. zlib puts the file name in front
// ("NAME: unexpected end of file"); callers name the file themselves.
std::string GzProblem(gzFile in, const std::string& path) {
  int err = Z_OK;
  const char* text = gzerror(in, &err);
  // Z_ERRNO means the failure came from the file system, so the errno text says more than zlib's
  // message.
  if (err == Z_ERRNO) return ErrnoText(errno);
  if (err == Z_OK || text == nullptr || *text == '\0') return {};
  std::string_view problem(text);
  if (problem.starts_with(path + ": ")) problem.remove_prefix(path.size() + 2);
  return std::string(problem);
}

}  // namespace

std::string BundleNameProblem(std::string_view name) {
  if (name.empty()) return "empty name";
  // Checked before Header, which stores the name length plus one in a single byte.
  if (name.size() > kMaxBundleNameBytes) {
    return "name longer than " + std::to_string(kMaxBundleNameBytes) + " bytes";
  }
  if (name.find('\0') != std::string_view::npos) return "name holds a zero byte";
  return {};
}

// Record layout, e.g. code then name "a\b": code, 4, 'a', '\', 'b', 0; the end record with an
// empty name is just code, 1, 0.
bool BundleWriter::Header(uint8_t code, std::string_view name) {
  std::string head;
  head += static_cast<char>(code);
  head += static_cast<char>(name.size() + 1);
  head.append(name);
  head += '\0';
  return sink_(head);
}

bool BundleWriter::AddFolder(std::string_view name) {
  if (!BundleNameProblem(name).empty()) return false;
  return Header(kBundleFolder, name);
}

// Writes only the header and size; the caller must then pass exactly `size` content bytes through
// the sink or the stream falls out of step.
bool BundleWriter::BeginFile(std::string_view name, uint32_t size) {
  if (!BundleNameProblem(name).empty()) return false;
  uint8_t size_bytes[4];
  platform::StoreLE32(size_bytes, size);
  return Header(kBundleFile, name) && sink_({reinterpret_cast<const char*>(size_bytes), 4});
}

bool BundleWriter::AddFile(std::string_view name, std::string_view content) {
  // The size field has 4 bytes, so content of 4 GiB or more cannot be described.
  if (content.size() > UINT32_MAX) return false;
  return BeginFile(name, static_cast<uint32_t>(content.size())) && sink_(content);
}

bool BundleWriter::End() { return Header(kBundleEnd, {}); }

std::string GzipBytes(std::string_view data) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // The buffer is at least deflate's own bound for this input, so one deflate call with Z_FINISH
  // is meant to finish the stream; if it does not, the caller gets an empty string, which a real
  // gzip result never is because it always has a header.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return ret == Z_STREAM_END ? out : std::string();
}

bool CreateBundle(const std::string& dir, const std::string& out_path, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *error = dir + ": not a folder";
    return false;
  }
  const std::string out_base = fs::path(out_path).filename().string();
  if (!patch::IsBundleName(out_base)) {
    *error = out_path + ": the name must be NAME.vgz with no other '.' (the launcher unpacks only those)";
    return false;
  }

  // The output and its temporary file may lie inside the folder: neither is
  // bundled.
  const fs::path out_dir = fs::path(out_path).parent_path().empty() ? fs::path(".") : fs::path(out_path).parent_path();
  std::string temp = (out_dir / ".tessaril-bundle.XXXXXX").string();
  const int temp_fd = ::mkstemp(temp.data());
  if (temp_fd < 0) {
    *error = out_path + ": cannot create: " + ErrnoText(errno);
    return false;
  }
  platform::UniqueFd temp_owner(temp_fd);
  struct TempRemover {
    std::string path;
    ~TempRemover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remover{temp};
  // mkstemp creates 0600; a bundle is a file to publish.
  ::fchmod(temp_fd, 0644);
  // Canonical forms let the walk recognise the output and the temporary file even when the folder
  // is named through a different path.
  const fs::path out_canonical = fs::weakly_canonical(out_path, ec);
  const fs::path temp_canonical = fs::weakly_canonical(temp, ec);

  std::vector<std::string> folders;
  std::vector<std::pair<std::string, fs::path>> files;
  const fs::path root(dir);
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st)) {
      *error = rel + ": symbolic links are not bundled";
      return false;
    }
    const bool is_dir = fs::is_directory(st);
    if (!is_dir && !fs::is_regular_file(st)) {
      *error = rel + ": neither a folder nor a regular file";
      return false;
    }
    if (!is_dir) {
      const fs::path canonical = fs::weakly_canonical(entry.path(), ec);
      // Only files are compared, since the output and the temporary file are never folders.
      if (canonical == out_canonical || canonical == temp_canonical) continue;
    }
    if (rel.find('\\') != std::string::npos) {
      *error = rel + ": the name holds '\\', the separator of bundle names";
      return false;
    }
    std::string name = rel;
    // Bundle names use '\' as separator, so "sub/a.txt" becomes "sub\a.txt"; a '\' already in a
    // name was refused above for that reason.
    std::replace(name.begin(), name.end(), '/', '\\');
    if (std::string problem = BundleNameProblem(name); !problem.empty()) {
      *error = rel + ": " + problem;
      return false;
    }
    if (is_dir) {
      folders.push_back(std::move(name));
    } else {
      files.emplace_back(std::move(name), entry.path());
    }
  }
  if (ec) {
    *error = dir + ": cannot read: " + ec.message();
    return false;
  }
  // Byte order puts every folder after its parent (a prefix sorts first).
  std::sort(folders.begin(), folders.end());
  // Pairs sort by bundle name first, so files come out in name order.
  std::sort(files.begin(), files.end());

  // gzclose closes the descriptor it was given; the duplicate keeps temp_fd open for the fsync
  // after the stream is closed.
  const int gz_fd = ::dup(temp_fd);
  gzFile gz = gz_fd < 0 ? nullptr : gzdopen(gz_fd, "wb9");
  if (gz == nullptr) {
    if (gz_fd >= 0) ::close(gz_fd);
    *error = out_path + ": cannot write: " + ErrnoText(errno ? errno : ENOMEM);
    return false;
  }
  std::string write_problem;
  BundleWriter writer([&](std::string_view bytes) {
    // An empty run is accepted without calling zlib.
    if (bytes.empty()) return true;
    if (gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size())) {
      write_problem = GzProblem(gz, temp);
      return false;
    }
    return true;
  });
  auto fail_write = [&]() {
    gzclose(gz);
    *error = out_path + ": cannot write: " + (write_problem.empty() ? "write error" : write_problem);
    return false;
  };
  for (const std::string& folder : folders) {
    if (!writer.AddFolder(folder)) return fail_write();
  }
  std::vector<char> buffer(kBufferSize);
  for (const auto& [name, path] : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      gzclose(gz);
      *error = path.string() + ": cannot read: " + ErrnoText(errno);
      return false;
    }
    platform::UniqueFd in(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      gzclose(gz);
      *error = path.string() + ": cannot read: " + ErrnoText(errno);
      return false;
    }
    // A size that does not fit the 4-byte size field is refused before the header is written.
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
      gzclose(gz);
      *error = path.string() + ": 4 GiB or larger, too large for a bundle";
      return false;
    }
    const auto size = static_cast<uint32_t>(st.st_size);
    if (!writer.BeginFile(name, size)) return fail_write();
    uint64_t left = size;
    // Exactly the size written in the header is read; if the file shrinks, read returns 0 and the
    // bundle is refused, while bytes added after fstat are not read.
    while (left > 0) {
      const ssize_t got = ::read(fd, buffer.data(), std::min<uint64_t>(left, buffer.size()));
      // A read interrupted by a signal is retried.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        gzclose(gz);
        *error = path.string() + (got < 0 ? ": cannot read: " + ErrnoText(errno) : ": changed while it was read");
        return false;
      }
      if (!writer.AddContent({buffer.data(), static_cast<size_t>(got)})) return fail_write();
      left -= static_cast<uint64_t>(got);
    }
  }
  if (!writer.End()) return fail_write();
  // gzclose flushes the last compressed data and the gzip trailer, so a failure here leaves an
  // incomplete output.
  if (gzclose(gz) != Z_OK) {
    *error = out_path + ": cannot write: " + ErrnoText(errno ? errno : EIO);
    return false;
  }
  // The data reaches the disk before the rename makes it visible; release keeps UniqueFd from
  // closing the descriptor a second time.
  if (::fsync(temp_fd) != 0 || ::close(temp_owner.release()) != 0) {
    *error = out_path + ": cannot write: " + ErrnoText(errno);
    return false;
  }
  // Replaces any existing output in one step, so readers see either the old bundle or the complete
  // new one.
  if (::rename(temp.c_str(), out_path.c_str()) != 0) {
    *error = out_path + ": cannot write: " + ErrnoText(errno);
    return false;
  }
  // After the rename the temporary path no longer names this file, so the remover must not unlink
  // it.
  remover.path.clear();
  return true;
}

bool ListBundle(const std::string& path, std::vector<BundleRecord>* records, std::string* error) {
  // On failure `records` keeps the records read before the problem.
  records->clear();
  gzFile in = gzopen(path.c_str(), "rbe");
  if (in == nullptr) {
    *error = path + ": cannot open: " + ErrnoText(errno ? errno : ENOMEM);
    return false;
  }
  struct GzCloser {
    gzFile f;
    ~GzCloser() {
      if (f != nullptr) gzclose(f);
    }
  } closer{in};

  // What went wrong at record `index` (1-based): the stream's own problem
  // when it has one, else `what`.
  auto fail = [&](size_t index, const std::string& what) {
    std::string problem = GzProblem(in, path);
    *error = path + ": record " + std::to_string(index) + ": " + (problem.empty() ? what : "gzip: " + problem);
    return false;
  };
  std::vector<char> buffer(kBufferSize);
  for (size_t index = 1;; ++index) {
    uint8_t head[2];
    // Running out of data at a record boundary means the end record never came.
    if (!GzReadExact(in, head, 1)) {
      // For a non-gzip file zlib reads the bytes unchanged, and gzdirect reports that only after a
      // read.
      if (gzdirect(in)) {
        *error = path + ": not a gzip file";
        return false;
      }
      return fail(index, "missing end record (the bundle ends here)");
    }
    if (index == 1 && gzdirect(in)) {
      *error = path + ": not a gzip file";
      return false;
    }
    if (!GzReadExact(in, head + 1, 1)) return fail(index, "cut short in the name length");
    // A writer always counts at least the closing zero byte, so 0 marks a damaged record.
    if (head[1] == 0) return fail(index, "name length 0");
    char name[256];
    // The length byte is at most 255, which fits the 256-byte buffer.
    if (!GzReadExact(in, name, head[1])) return fail(index, "cut short in the name");
    BundleRecord record;
    record.code = static_cast<char>(head[0]);
    const std::string_view raw(name, head[1]);
    // The name ends at its first zero byte; with no zero byte the whole raw name is kept.
    record.name = std::string(raw.substr(0, raw.find('\0')));
    if (head[0] == kBundleEnd) {
      records->push_back(std::move(record));
      // The launcher ignores what follows the end record, but refuses a
      // gzip stream that does not inflate to its end.
      int got;
      // Draining to the end makes zlib verify the trailer and report a damaged tail.
      while ((got = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
      }
      std::string problem = GzProblem(in, path);
      // The close result is part of the check; clearing closer.f stops the destructor from closing
      // the stream again.
      const int closed = gzclose(closer.f);
      closer.f = nullptr;
      if (got < 0 || !problem.empty() || closed != Z_OK) {
        *error = path + ": gzip: " + (problem.empty() ? "damaged stream" : problem);
        return false;
      }
      return true;
    }
    if (head[0] != kBundleFolder && head[0] != kBundleFile) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", head[0]);
      return fail(index, std::string("unknown record code ") + code);
    }
    if (head[0] == kBundleFile) {
      uint8_t size_bytes[4];
      if (!GzReadExact(in, size_bytes, 4)) return fail(index, "cut short in the size");
      record.size = platform::LoadLE32(size_bytes);
      // Content is read and discarded only to reach the next record; a file of 300 bytes cut after
      // 100 reports "100 of 300 bytes".
      uint32_t left = record.size;
      while (left > 0) {
        const unsigned want = static_cast<unsigned>(std::min<size_t>(left, buffer.size()));
        const int got = gzread(in, buffer.data(), want);
        if (got <= 0) {
          return fail(index, "cut short in the content (" + std::to_string(record.size - left) + " of " +
                                 std::to_string(record.size) + " bytes)");
        }
        left -= static_cast<uint32_t>(got);
      }
    }
    records->push_back(std::move(record));
  }
}

}  // namespace tessaril::tools
