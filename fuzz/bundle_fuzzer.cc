// Fuzz target: bundle files as the launcher extracts them. The input is the
// bundle's bytes, unpacked twice into fresh client folders on the real file
// system:
//   1. written as the bundle file "p" and extracted with UnpackBundle;
//   2. gzip-compressed, written as "p.vgz" and taken through UnpackPatchFile.
// Neither may crash or write anything outside its client folder (the folder
// lies three levels below a private root, which is scanned afterwards, so a
// name climbing out by up to three levels would show), nor leave anything
// in it that no record names (a temporary file). Both must agree on the
// result, the boxes shown and the tree left behind.
//
// The root lives in /dev/shm when there is one: every file record is synced
// before it is renamed into place, which costs nothing there.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bundle/bundle_writer.h"
#include "fuzz_check.h"
#include "patch/patch_bundle.h"
#include "patch/patch_engine.h"
#include "platform/message_box.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaril;

class RecordingBoxes : public platform::MessageBoxes {
 public:
  platform::MsgAnswer Show(const std::string& text, const std::string& caption, platform::MsgButtons,
                           platform::MsgIcon) override {
    shown.push_back(caption + "\n" + text);
    return platform::MsgAnswer::kOk;
  }
  std::vector<std::string> shown;
};

// Content of files up to this size is compared whole; of larger ones (a
// bogus size pads with zeros) the size and the head, which holds every
// byte the input could have put there.
constexpr uint64_t kCompareLimit = 64 * 1024;

struct Outcome {
  bool result = false;
  std::vector<std::string> boxes;
  std::map<std::string, std::string> tree;  // relative path -> content or "<dir>"
};

// A folder of this process, removed at exit. A crash leaves it behind, so
// the folders of processes that are gone are removed first (they live in
// memory when under /dev/shm).
const fs::path& Root() {
  static const fs::path root = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string prefix = "tessaril-bundle-fuzz.";
    for (const auto& e : fs::directory_iterator(base, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
    const fs::path path = base / (prefix + std::to_string(::getpid()));
    fs::remove_all(path, ec);
    FUZZ_CHECK(fs::create_directory(path, ec));
    static const fs::path removed_at_exit = path;
    std::atexit([] {
      std::error_code ec2;
      fs::remove_all(removed_at_exit, ec2);
    });
    return path;
  }();
  return root;
}

std::string ReadHead(const fs::path& path, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string head(static_cast<size_t>(std::min(size, kCompareLimit)), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return size > kCompareLimit ? std::to_string(size) + ":" + head : head;
}

// ASCII lower case, '/' separated, without empty and "." components: how
// a record name and the path it ends up at compare.
std::string Normalized(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    std::string part(name.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    for (char& c : part) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    out += (out.empty() ? "" : "/") + part;
  }
  return out;
}

// The names of the folder and file records a bundle holds before its end,
// read loosely: every path the unpacking may create is among them.
std::set<std::string> RecordNames(std::string_view bundle) {
  std::set<std::string> names;
  size_t pos = 0;
  while (pos + 2 <= bundle.size()) {
    const char code = bundle[pos];
    const size_t n = static_cast<uint8_t>(bundle[pos + 1]);
    if (code == 'e' || n == 0 || pos + 2 + n > bundle.size()) break;
    std::string_view name = bundle.substr(pos + 2, n);
    name = name.substr(0, name.find('\0'));
    names.insert(Normalized(name));
    pos += 2 + n;
    if (code == 'f') {
      if (pos + 4 > bundle.size()) break;
      uint32_t size = 0;
      for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(bundle[pos + static_cast<size_t>(i)]);
      pos += 4;
      if (size > bundle.size() - pos) break;
      pos += size;
    } else if (code != 'd') {
      break;
    }
  }
  return names;
}

// Checks that nothing but the chain down to the client folder exists below
// the root, that everything in the client folder is named by a record (no
// temporary file is left), and returns the client folder's tree.
std::map<std::string, std::string> CheckAndSnapshot(const fs::path& client, const std::set<std::string>& names) {
  std::map<std::string, std::string> tree;
  const std::string client_rel = fs::relative(client, Root()).generic_string();
  for (auto it = fs::recursive_directory_iterator(Root()); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), Root()).generic_string();
    const bool in_chain = client_rel == rel || client_rel.rfind(rel + "/", 0) == 0;
    const bool inside = rel.rfind(client_rel + "/", 0) == 0;
    if (!in_chain && !inside) std::fprintf(stderr, "written outside the client folder: %s\n", rel.c_str());
    FUZZ_CHECK(in_chain || inside);
    if (!inside) continue;
    const std::string key = rel.substr(client_rel.size() + 1);
    if (names.count(Normalized(key)) == 0) std::fprintf(stderr, "not named by a record: %s\n", key.c_str());
    FUZZ_CHECK(names.count(Normalized(key)) == 1);
    struct stat st;
    FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
    FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    tree[key] = S_ISDIR(st.st_mode) ? "<dir>" : ReadHead(it->path(), static_cast<uint64_t>(st.st_size));
  }
  return tree;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(static_cast<bool>(out));
}

// Runs `unpack` with the current folder set to a fresh client folder that
// holds `file_name` with `bytes`; the bundle file "p" is removed afterwards
// (the second way removes it itself).
template <typename Unpack>
Outcome RunIn(const std::string& file_name, const std::string& bytes, const std::set<std::string>& names,
              Unpack unpack) {
  static RecordingBoxes boxes;
  static patch::CPatchEngine engine(patch::UiLanguage::kEnglishUS);
  const fs::path client = Root() / "a" / "b" / "client";
  fs::create_directories(client);
  WriteBytes(client / file_name, bytes);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(client);
  boxes.shown.clear();
  platform::SetBoxes(&boxes);
  Outcome outcome;
  outcome.result = unpack(engine);
  platform::SetBoxes(nullptr);
  fs::current_path(old_cwd);
  outcome.boxes = boxes.shown;
  std::error_code ec;
  // "p" may have been replaced by a record of that name, or be a folder
  // the bundle could not replace; either way it goes.
  if (fs::is_regular_file(fs::symlink_status(client / "p", ec))) fs::remove(client / "p", ec);
  outcome.tree = CheckAndSnapshot(client, names);
  fs::remove_all(Root() / "a", ec);
  FUZZ_CHECK(!ec);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bundle(reinterpret_cast<const char*>(data), size);

  const std::set<std::string> names = RecordNames(bundle);

  const Outcome direct =
      RunIn("p", bundle, names, [](patch::CPatchEngine& engine) { return patch::UnpackBundle(engine, "p"); });
  const Outcome gzipped = RunIn("p.vgz", tools::GzipBytes(bundle), names, [](patch::CPatchEngine& engine) {
    return patch::UnpackPatchFile(engine, "p.vgz", true);
  });

  FUZZ_CHECK(direct.result == gzipped.result);
  FUZZ_CHECK(direct.boxes == gzipped.boxes);
  FUZZ_CHECK(direct.tree == gzipped.tree);
  // Every run shows at most one box: the first problem ends the bundle.
  FUZZ_CHECK(direct.boxes.size() <= 1);
  return 0;
}
