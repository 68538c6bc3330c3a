/*
 * Examines an opened archive without writing to it. UsedExtents lists the byte ranges taken by the
 * header, the table, a leading extra block and each file entry's stored data. FreeBytes counts the
 * bytes that none of those ranges covers. ReadContent delivers an entry's content through a sink,
 * inflating it with InflateExact when it is compressed. CheckArchive combines them: it stops at
 * the first overlap among the position-sorted extents, then reads every file entry in name order
 * into a discarding sink. Only when both steps pass does it fill in the free-byte count and set
 * ok.
 */
#include "pak/pak_inspect.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "archive/pak_format.h"
#include "pak/pak_text.h"

namespace tessaril::tools {

using namespace tessaril::archive;

namespace {

// Returns false so callers can write `return Why(...)` or `ok = Why(...)` in one step; a null
// `why` drops the text.
bool Why(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return false;
}

std::string Describe(const CDataPakInspect::Extent& x) {
  // The end shown is exclusive: an entry "a\b" at 100 with length 20 prints "entry a\b (bytes
  // 100..120)".
  const std::string what = x.is_entry ? "entry " + PrintableName(x.what) : "the " + x.what;
  return fmt::format("{} (bytes {}..{})", what, x.position, x.position + x.length);
}

bool ByPosition(const CDataPakInspect::Extent& a, const CDataPakInspect::Extent& b) {
  // Among extents at the same position the shorter sorts first, so an empty extent comes before a
  // longer one.
  return a.position != b.position ? a.position < b.position : a.length < b.length;
}

}  // namespace

std::vector<CDataPakInspect::Extent> CDataPakInspect::UsedExtents() {
  std::vector<Extent> used;
  used.reserve(Entries().size() + 3);
  used.push_back({0, kHeaderSize, "header", false});
  used.push_back({TablePosition(), TableAreaLength(), "table", false});
  uint64_t pos = 0;
  uint64_t len = 0;
  if (LeadingExtraExtent(&pos, &len)) used.push_back({pos, len, "extra block", false});
  for (const PakEntry& e : Entries()) {
    // Names IsFileName rejects are folder markers, which hold no data.
    if (!IsFileName(e.name)) continue;
    // Adding kHeaderSize turns the entry's data offset into the absolute position Extent requires.
    used.push_back({e.data_offset + kHeaderSize, e.stored_size, std::string(e.name), true});
  }
  return used;
}

uint64_t FreeBytes(std::vector<CDataPakInspect::Extent> used, uint64_t file_size) {
  std::sort(used.begin(), used.end(), ByPosition);
  uint64_t free = 0;
  uint64_t end = 0;
  for (const auto& x : used) {
    // Sweep over sorted ranges, counting gaps once. For [0,10), [20,30), [25,40) in a 50-byte
    // file: gap 10..20 adds 10, [25,40) only raises the end to 40, and the tail 40..50 adds 10,
    // for 20 in all.
    if (x.position > end) free += x.position - end;
    end = std::max(end, x.position + x.length);
  }
  if (file_size > end) free += file_size - end;
  return free;
}

bool InflateExact(std::span<const uint8_t> compressed, uint32_t real_size, const ContentSink& sink,
                  std::string* why) {
  z_stream z{};
  // Failure here is reported as lack of memory, the only reason inflateInit gives without input.
  if (inflateInit(&z) != Z_OK) return Why(why, "out of memory");
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  uint8_t buf[64 * 1024];
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    const int r = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buf - z.avail_out;
    // Checked before counting and before the sink sees the piece, so the sink never receives more
    // than real_size bytes. With real_size 100, 90 already out and 20 more produced, the call
    // fails.
    if (total + got > real_size) {
      ok = Why(why, fmt::format("inflates to more than its real size of {} bytes", real_size));
      break;
    }
    total += got;
    if (got > 0 && !sink(buf, got)) {
      ok = Why(why, "cannot store the content");
      break;
    }
    if (r == Z_STREAM_END) {
      // A stream that ends cleanly but yields fewer bytes than real_size is also refused.
      if (total != real_size) {
        ok = Why(why, fmt::format("inflates to {} bytes instead of its real size of {}", total, real_size));
      }
      break;
    }
    if (r == Z_OK) continue;
    // Z_BUF_ERROR with no output means inflate can make no progress: the input ran out before the
    // end of the stream.
    if (r == Z_BUF_ERROR && got > 0) continue;
    if (r == Z_BUF_ERROR) {
      ok = Why(why, fmt::format("compressed data ends early (after {} of {} bytes)", total, real_size));
    } else {
      ok = Why(why, fmt::format("compressed data is damaged ({})", z.msg != nullptr ? z.msg : "zlib error"));
    }
    break;
  }
  // Reached on every path after a successful inflateInit, so the stream's memory is always
  // released.
  inflateEnd(&z);
  return ok;
}

bool ReadContent(CDataPakRead& pak, PakEntry entry, const ContentSink& sink, std::string* why) {
  // An opaque entry is tested before any other flag: its stored_size bytes are delivered
  // unchanged, with no inflation and no size check.
  const bool opaque = entry.flags & kFlagOpaque;
  const uint8_t* data = pak.ReadStoredView(entry);
  if (data == nullptr) return Why(why, "cannot read its stored data");
  if (opaque) {
    if (entry.stored_size > 0 && !sink(data, entry.stored_size)) return Why(why, "cannot store the content");
    return true;
  }
  if (entry.flags & kFlagCompressed) {
    // Only the first compressed_size bytes of the stored view are handed to the inflater.
    return InflateExact({data, entry.compressed_size}, entry.real_size, sink, why);
  }
  // Uncompressed data must hold at least real_size bytes. Any surplus is ignored, so 12 stored
  // bytes with a real size of 10 deliver the first 10.
  if (entry.compressed_size < entry.real_size) {
    return Why(why, fmt::format("holds {} bytes, fewer than its real size of {}", entry.compressed_size,
                                entry.real_size));
  }
  // Empty content never reaches the sink.
  if (entry.real_size > 0 && !sink(data, entry.real_size)) return Why(why, "cannot store the content");
  return true;
}

bool ReadContent(CDataPakRead& pak, const PakEntry& entry, std::vector<uint8_t>* out, std::string* why) {
  out->clear();
  // On failure `out` keeps the bytes delivered before the problem.
  out->reserve(entry.real_size);
  return ReadContent(
      pak, entry,
      [out](const uint8_t* p, size_t n) {
        out->insert(out->end(), p, p + n);
        return true;
      },
      why);
}

std::vector<PakEntry> EntriesByName(const CDataPak& pak) {
  std::vector<PakEntry> sorted = pak.Entries();
  std::sort(sorted.begin(), sorted.end(), [](const PakEntry& a, const PakEntry& b) { return a.name < b.name; });
  return sorted;
}

CheckResult CheckArchive(CDataPakInspect& pak) {
  CheckResult result;
  std::vector<CDataPakInspect::Extent> used = pak.UsedExtents();

  // Sorted on a copy so `used` keeps table order for FreeBytes, which sorts its own copy.
  std::vector<CDataPakInspect::Extent> sorted = used;
  std::sort(sorted.begin(), sorted.end(), ByPosition);
  // Points into `sorted`, which is not changed during the loop. Because extents arrive by
  // position, comparing each one with the extent reaching furthest so far finds any overlap.
  const CDataPakInspect::Extent* furthest = nullptr;
  for (const auto& x : sorted) {
    // An empty range occupies nothing and cannot collide.
    if (x.length == 0) continue;
    // A header [0,32) and an entry at 20 of length 10 give "entry … (bytes 20..30) overlaps the
    // header (bytes 0..32)".
    if (furthest != nullptr && x.position < furthest->position + furthest->length) {
      result.fault = Describe(x) + " overlaps " + Describe(*furthest);
      return result;
    }
    if (furthest == nullptr || x.position + x.length > furthest->position + furthest->length) furthest = &x;
  }

  // Contents are only checked for yielding their real size, not kept.
  const auto discard = [](const uint8_t*, size_t) { return true; };
  // Name order makes the reported first fault the same whatever the table order is.
  for (const PakEntry& e : EntriesByName(pak)) {
    if (!IsFileName(e.name)) {
      ++result.folders;
      continue;
    }
    ++result.files;
    std::string why;
    if (!ReadContent(pak, e, discard, &why)) {
      result.fault = "entry " + PrintableName(e.name) + ": " + why;
      return result;
    }
  }
  // On an earlier fault this is skipped, so free_bytes stays 0, ok stays false, and files and
  // folders count only the entries visited.
  result.free_bytes = FreeBytes(std::move(used), pak.BackingFile()->GetSize());
  result.ok = true;
  return result;
}

}  // namespace tessaril::tools
