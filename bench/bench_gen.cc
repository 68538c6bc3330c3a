/*
 * Builds deterministic benchmark archives. EntryName and EntrySizes turn indices and a seed into
 * names and sizes. StreamArchive lays out the header, the entry data and the table through a
 * caller's emit callback. WriteArchive sends that stream to a file, optionally seeking over entry
 * data to leave holes, while BuildArchiveImage collects it in memory. Both place the 16 header
 * field bytes at kTableOffsetPos only after streaming, because the table offset is known only once
 * every entry has passed.
 */
#include "bench_gen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include "archive/pak_format.h"
#include "archive/pak_reader.h"
#include "archive/pak_update.h"
#include "platform/bytes.h"

namespace tessaril::bench {

using archive::kHeaderSize;

// Whole 8-byte draws are copied first. A tail shorter than 8 takes the first n bytes of one more
// draw in memory order and drops the rest, so a 13-byte fill uses two draws.
void Rng::Fill(uint8_t* p, size_t n) {
  while (n >= 8) {
    const uint64_t v = Next();
    std::memcpy(p, &v, 8);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    const uint64_t v = Next();
    std::memcpy(p, &v, n);
  }
}

namespace {

constexpr const char* kTops[] = {"data", "data", "data", "data\\texture", "data\\sprite", "data\\model",
                                 "data\\wav", "data\\luafiles514\\lua files"};
// Folder names; the last ones are double-byte strings of the client's code
// page, as real clients have them.
constexpr const char* kFolders[] = {
    "effect", "item", "monster", "npc", "map", "interface", "skill", "costume", "weapon",
    "shield", "background", "login", "cutin", "emotion", "guild", "quest", "dungeon", "field",
    "\xc0\xaf\xc0\xfa\xc0\xce\xc5\xcd\xc6\xe4\xc0\xcc\xbd\xba",
    "\xb8\xf3\xbd\xba\xc5\xcd", "\xc0\xcc\xc6\xe5\xc6\xae", "\xbe\xc6\xc0\xcc\xc5\xdb"};
constexpr const char* kWords[] = {"body", "head", "hair", "wing", "cape", "shadow", "light", "fire",
                                  "water", "wind", "earth", "stone", "tree", "house", "wall", "door",
                                  "\xb3\xb2", "\xbf\xa9", "\xc3\xb6", "\xb1\xdd"};
constexpr const char* kExts[] = {".bmp", ".tga", ".spr", ".act", ".gat", ".gnd", ".rsw", ".rsm",
                                 ".wav", ".lub", ".txt", ".pal", ".str", ".imf", ".bmp", ".spr"};

template <typename T, size_t N>
const T& Pick(const T (&a)[N], uint64_t v) {
  return a[v % N];
}

// Streams an archive into `emit`: header placeholder, entries, table; the
// header fields are returned for the caller to place at position 30.
// With `skip` the entry data is not produced: skip(n) is called instead.
bool StreamArchive(const std::vector<GenEntry>& entries, uint64_t seed,
                   const std::function<bool(const uint8_t*, size_t)>& emit, uint8_t fields[16],
                   std::string* error, const std::function<bool(uint64_t)>& skip = nullptr) {
  // Data collects in an 8 MiB buffer that is flushed whenever it is full, so memory stays bounded
  // whatever the archive size.
  constexpr size_t kBuffer = size_t{8} << 20;
  std::vector<uint8_t> buf;
  buf.reserve(kBuffer);
  // The buffer starts as the zeroed header carrying the magic; the caller fills the other header
  // fields afterwards.
  buf.resize(kHeaderSize, 0);
  std::memcpy(buf.data(), archive::kCurrentMagic, sizeof archive::kCurrentMagic);

  Rng rng(seed);
  std::vector<uint8_t> records;
  uint64_t pos = kHeaderSize;
  for (const GenEntry& g : entries) {
    archive::PakEntry e;
    e.name = g.name;
    e.compressed_size = e.stored_size = g.size;
    e.real_size = g.size * 2;
    e.flags = archive::kFlagCompressed;
    // Offsets count from the end of the header: entries of 100 and 50 bytes get data offsets 0 and
    // 100, and pos ends at kHeaderSize + 150.
    e.data_offset = pos - kHeaderSize;
    archive::AppendRecord(e, &records);
    pos += g.size;
    // In sparse mode the pending bytes (the header for the first entry, nothing afterwards) are
    // flushed before skip, so the hole lands after them.
    if (skip) {
      if (!emit(buf.data(), buf.size()) || !skip(g.size)) return false;
      buf.clear();
      continue;
    }
    size_t left = g.size;
    while (left > 0) {
      if (buf.size() == kBuffer) {
        if (!emit(buf.data(), buf.size())) return false;
        buf.clear();
      }
      const size_t take = std::min(left, kBuffer - buf.size());
      const size_t at = buf.size();
      buf.resize(at + take);
      rng.Fill(buf.data() + at, take);
      left -= take;
    }
  }
  std::vector<uint8_t> area;
  if (!archive::BuildTableArea(records, {}, &area)) {
    *error = "cannot build the table";
    return false;
  }
  if (!emit(buf.data(), buf.size()) || !emit(area.data(), area.size())) return false;
  // The table follows the last entry, so its offset from the header end equals the sum of the
  // entry sizes.
  platform::StoreLE64(fields, pos - kHeaderSize);
  platform::StoreLE32(fields + 8, static_cast<uint32_t>(entries.size()));
  platform::StoreLE32(fields + 12, archive::kWrittenVersion);
  return true;
}

}  // namespace

std::string EntryName(uint64_t index) {
  // The seed depends on the index alone, so any caller gets the same name for an index.
  Rng r(index * 0x2545F4914F6CDD1Dull + 17);
  const uint64_t h = r.Next();
  std::string name = Pick(kTops, h);
  name += '\\';
  name += Pick(kFolders, h >> 8);
  // Each part is picked by a different bit range of the one draw; a second folder is added unless
  // (h >> 16) is a multiple of 3.
  if ((h >> 16) % 3 != 0) {
    name += '\\';
    name += Pick(kFolders, h >> 20);
  }
  name += '\\';
  name += Pick(kWords, h >> 28);
  name += '_';
  // The decimal index keeps names of different indices distinct, e.g. index 5 ends in "_5" before
  // the extension.
  name += std::to_string(index);
  name += Pick(kExts, h >> 40);
  return name;
}

std::vector<uint32_t> EntrySizes(size_t n, const SizeDist& dist, uint64_t total, uint64_t seed) {
  constexpr double kMax = 64.0 * 1024 * 1024;
  Rng rng(seed);
  std::vector<double> raw(n);
  for (double& v : raw) {
    if (dist.kind == SizeDist::kUniform) {
      v = dist.a + (dist.b - dist.a) * rng.Uniform();
    } else {
      // Box-Muller.
      const double u1 = 1.0 - rng.Uniform();
      const double u2 = rng.Uniform();
      const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * M_PI * u2);
      // a is the median, since exp(b*z) is 1 at z = 0.
      v = dist.a * std::exp(dist.b * z);
    }
    v = std::clamp(v, 1.0, kMax);
  }
  double sum = 0;
  for (double v : raw) sum += v;
  // Scaling applies only when total is set: raws 1.5 and 2.5 with total 10 give scale 2.5, floors
  // 3 and 6, sum 9.
  const double scale = (total != 0 && sum > 0) ? static_cast<double>(total) / sum : 1.0;
  std::vector<uint32_t> sizes(n);
  uint64_t got = 0;
  for (size_t i = 0; i < n; ++i) {
    sizes[i] = static_cast<uint32_t>(std::clamp(std::floor(raw[i] * scale), 1.0, kMax));
    got += sizes[i];
  }
  // Spread the rounding difference so the sum is exact.
  for (size_t i = 0; total != 0 && got != total && n > 0; i = (i + 1) % n) {
    if (got < total && sizes[i] < kMax) {
      ++sizes[i];
      ++got;
    } else if (got > total && sizes[i] > 1) {
      --sizes[i];
      --got;
    }
  }
  return sizes;
}

bool WriteArchive(const std::string& path, const std::vector<GenEntry>& entries, uint64_t seed,
                  std::string* error, bool sparse) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // Partial writes are resumed and EINTR is retried; a write returning 0 counts as a failure.
  auto emit = [&](const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::write(fd, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  auto skip = [&](uint64_t n) {
    // Seeking past the data leaves a hole that reads as zeros once later bytes are written.
    if (::lseek(fd, static_cast<off_t>(n), SEEK_CUR) >= 0) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
  };
  uint8_t fields[16];
  bool ok = StreamArchive(entries, seed, emit, fields, error,
                          sparse ? std::function<bool(uint64_t)>(skip) : nullptr);
  if (ok && ::pwrite(fd, fields, sizeof fields, archive::kTableOffsetPos) != sizeof fields) {
    *error = path + ": cannot write the header";
    ok = false;
  }
  // A close failure is reported only when nothing failed before, so the first error message is
  // kept.
  if (::close(fd) != 0 && ok) {
    *error = path + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

std::vector<uint8_t> BuildArchiveImage(const std::vector<GenEntry>& entries, uint64_t seed) {
  std::vector<uint8_t> image;
  auto emit = [&](const uint8_t* p, size_t n) {
    image.insert(image.end(), p, p + n);
    return true;
  };
  uint8_t fields[16];
  std::string error;
  // On failure the error text is dropped and an empty image is returned.
  if (!StreamArchive(entries, seed, emit, fields, &error)) return {};
  // The image begins with the header placeholder, so the fields are copied over it in place.
  std::memcpy(image.data() + archive::kTableOffsetPos, fields, sizeof fields);
  return image;
}

}  // namespace tessaril::bench
