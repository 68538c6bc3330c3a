#include "platform/lua_chunk.h"

#include <cstdint>
#include <cstring>

namespace tessaril::platform {

namespace {

constexpr char kSignature[] = "\x1bLua";
constexpr size_t kHeaderSize = 12;
constexpr size_t kSizeTPos = 8;
// Deeper nesting than the Lua compiler produces (it stops at 200 levels);
// keeps a hostile chunk from exhausting our stack.
constexpr int kMaxDepth = 250;

struct Damaged {};

class Converter {
 public:
  Converter(std::string_view in, size_t from, size_t to, std::string* out)
      : in_(in), from_(from), to_(to), out_(*out) {}

  // On damage the output ends before the damaged field: Lua then reports
  // an unexpected end instead of believing a count or length it would
  // allocate for before reading.
  bool Run() {
    out_.append(in_.substr(0, kHeaderSize));
    out_[kSizeTPos] = static_cast<char>(to_);
    pos_ = kHeaderSize;
    try {
      Function(0);
    } catch (const Damaged&) {
      out_.resize(field_start_);
      return false;
    }
    return true;
  }

 private:
  void Need(size_t n) {
    if (in_.size() - pos_ < n) throw Damaged{};
  }
  void Copy(size_t n) {
    Need(n);
    out_.append(in_.substr(pos_, n));
    pos_ += n;
  }
  uint8_t Byte() {
    field_start_ = out_.size();
    Need(1);
    uint8_t b = static_cast<uint8_t>(in_[pos_]);
    Copy(1);
    return b;
  }
  // An int count; copied. Each element takes at least one byte, so a count
  // beyond the remaining input is damage.
  uint32_t Count() {
    field_start_ = out_.size();
    Need(4);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in_[pos_ + i]);
    Copy(4);
    if (v > in_.size() - pos_) throw Damaged{};
    return v;
  }
  void String() {
    field_start_ = out_.size();
    Need(from_);
    uint64_t len = 0;
    for (size_t i = from_; i-- > 0;) len = len << 8 | static_cast<uint8_t>(in_[pos_ + i]);
    if (to_ == 4 && len > UINT32_MAX) throw Damaged{};
    pos_ += from_;
    for (size_t i = 0; i < to_; ++i) out_ += static_cast<char>(i < 8 ? len >> (8 * i) : 0);
    if (len > in_.size() - pos_) throw Damaged{};
    Copy(static_cast<size_t>(len));
  }
  void Function(int depth) {
    field_start_ = out_.size();
    if (depth > kMaxDepth) throw Damaged{};
    String();    // source
    Copy(4 + 4);  // linedefined, lastlinedefined
    Copy(4);      // nups, numparams, is_vararg, maxstacksize
    Copy(4 * static_cast<size_t>(Count()));  // code
    for (uint32_t n = Count(); n > 0; --n) {
      switch (Byte()) {
        case 0: break;           // nil
        case 1: Copy(1); break;  // boolean
        case 3: Copy(8); break;  // number
        case 4: String(); break;
        default:
          field_start_ = out_.size();  // keep the type: Lua names it a bad constant
          throw Damaged{};
      }
    }
    for (uint32_t n = Count(); n > 0; --n) Function(depth + 1);
    Copy(4 * static_cast<size_t>(Count()));  // line info
    for (uint32_t n = Count(); n > 0; --n) {
      String();
      Copy(8);  // startpc, endpc
    }
    for (uint32_t n = Count(); n > 0; --n) String();
  }

  std::string_view in_;
  size_t from_, to_;
  std::string& out_;
  size_t pos_ = 0;
  size_t field_start_ = 0;  // output size before the field being read
};

}  // namespace

ChunkStatus ConvertChunk(std::string_view chunk, size_t size_t_bytes, std::string* out) {
  out->clear();
  if (!chunk.starts_with(std::string_view(kSignature, 4))) return ChunkStatus::kNotAChunk;
  if (chunk.size() < kHeaderSize) return ChunkStatus::kAsIs;
  const auto h = [&](size_t i) { return static_cast<uint8_t>(chunk[i]); };
  // Version 5.1, official format, little-endian, 4-byte int and
  // instruction, 8-byte floating-point numbers: anything else is for Lua to
  // reject.
  const size_t from = h(kSizeTPos);
  if (h(4) != 0x51 || h(5) != 0 || h(6) != 1 || h(7) != 4 || h(9) != 4 || h(10) != 8 || h(11) != 0 ||
      (from != 4 && from != 8) || (size_t_bytes != 4 && size_t_bytes != 8)) {
    return ChunkStatus::kAsIs;
  }
  out->reserve(chunk.size() + chunk.size() / 4);
  return Converter(chunk, from, size_t_bytes, out).Run() ? ChunkStatus::kConverted : ChunkStatus::kDamaged;
}

std::string_view PrepareChunk(std::string_view contents, std::string* storage) {
  switch (ConvertChunk(contents, sizeof(size_t), storage)) {
    case ChunkStatus::kConverted:
    case ChunkStatus::kDamaged:
      return *storage;
    case ChunkStatus::kNotAChunk:
    case ChunkStatus::kAsIs:
      break;
  }
  return contents;
}

}  // namespace tessaril::platform
