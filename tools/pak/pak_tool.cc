/*
 * Implements the tessaril-pak command-line tool. PakToolMain picks a command from kCommands by the
 * first argument, passes it the remaining arguments, and turns any UsageError or ToolError thrown
 * below into a one-line message on err with exit status 1. Each command parses its arguments with
 * ParseArgs against its own option list and checks its input files with RequireFile or
 * RequireArchive. It then reads archives through a ReadArchive (a CReadPakFile plus the
 * CDataPakInspect reading it), or through CDataPakUpdate for merge and repack. create and diff
 * build the whole image in memory with PakWriter and write it to a TempFile beside the target,
 * renamed over the target only once everything succeeded, so a failure leaves the old target as it
 * was. extract writes below its folder through descriptors opened without following links.
 */
#include "pak/pak_tool.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "archive/pak_format.h"
#include "archive/pak_update.h"
#include "pak/pak_inspect.h"
#include "pak/pak_text.h"
#include "pak/pak_writer.h"
#include "pak/progress.h"
#include "platform/file.h"
#include "platform/unique_fd.h"

namespace tessaril::tools {

using namespace tessaril::archive;

namespace {

// A failure of a command: "<what>: <why>".
class ToolError : public std::runtime_error {
 public:
  // Joins subject and reason: ToolError("a.pak", "is a folder, not an archive") reads "a.pak: is a
  // folder, not an archive", which PakToolMain prints after "tessaril-pak: ".
  ToolError(const std::string& what, const std::string& why) : std::runtime_error(what + ": " + why) {}
  // A message that names its subject already.
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};

// A command line that makes no sense; reported with a hint to --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// EBUSY gets a wording of its own; every other code takes the generic category's message, e.g.
// ENOENT gives the usual "No such file or directory" text.
std::string ErrnoText(int err) {
  if (err == EBUSY) return "in use by another program";
  return std::generic_category().message(err);
}

// An empty error_code means the failing call gave no reason, so it reads "unknown error" rather
// than the generic text for value 0.
std::string ErrorText(const std::error_code& ec) {
  return ec ? ErrnoText(ec.value()) : std::string("unknown error");
}

// ---------------------------------------------------------------------------
// Command-line parsing

struct OptionSpec {
  // Includes the dashes as typed; ParseArgs compares it with the whole argument or with the part
  // before '='.
  std::string_view name;  // "--layout"
  bool takes_value;
};

// The outcome of ParseArgs: positional words, option values keyed by option name, and the names
// collected after --delete.
struct ParsedArgs {
  std::vector<std::string> positional;
  // std::less<> lets Has, Last and All look up a string_view without building a std::string.
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // per option, in order
  std::vector<std::string> delete_names;                                // merge's --delete list

  // True for any option seen, including a flag that only recorded "" and a --delete that recorded
  // nothing.
  bool Has(std::string_view name) const { return values.count(name) != 0; }
  // The last occurrence wins for repeated options, e.g. "-o a.pak -o b.pak" gives "b.pak"; null
  // when the option never appeared.
  const std::string* Last(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second.back();
  }
  // A copy of every value in command-line order, e.g. each --opaque glob; empty when the option
  // never appeared.
  std::vector<std::string> All(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
};

// Options are "--name value" or "--name=value"; "--" ends them. After
// "--delete" every argument up to the next option is a name to delete.
ParsedArgs ParseArgs(const std::string& command, const std::vector<std::string>& args,
                     const std::vector<OptionSpec>& specs) {
  // Options may appear before, between or after positional words; only "--" stops recognising
  // them.
  ParsedArgs parsed;
  bool options_done = false;
  bool in_delete = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is one character long, so it counts as a positional word; after "--" every word
    // is positional.
    const bool looks_like_option = !options_done && a.size() > 1 && a[0] == '-';
    // While a bare --delete is active, non-option words become names to delete; otherwise they are
    // positional.
    if (!looks_like_option) {
      (in_delete ? parsed.delete_names : parsed.positional).push_back(a);
      continue;
    }
    // "--" also ends a --delete run, so in "--delete a -- b" only "a" is deleted and "b" is
    // positional.
    if (a == "--") {
      options_done = true;
      in_delete = false;
      continue;
    }
    // Any option ends the --delete run, e.g. "--delete a b --delete-lua f" deletes a and b.
    in_delete = false;
    std::string name = a;
    std::optional<std::string> value;
    // Only long options split at '=': "--layout=2" gives name "--layout" and value "2", while
    // "-o=x" keeps the whole word as its name and is refused as unknown.
    if (size_t eq = a.find('='); eq != std::string::npos && a.starts_with("--")) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    // Linear search; each command passes a handful of specs.
    auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
    // Options of other commands are unknown here too, e.g. "--json" given to extract.
    if (spec == specs.end()) throw UsageError(command + ": unknown option " + name);
    // Handled before takes_value: the spec says no value, yet "--delete=x" adds the single name
    // "x", and a bare --delete starts a run of names.
    if (name == "--delete") {
      if (value) {
        parsed.delete_names.push_back(*value);
      } else {
        in_delete = true;
      }
      // Creates the key without values, so Has("--delete") is true even when no name follows.
      parsed.values[name];
      continue;
    }
    if (spec->takes_value) {
      if (!value) {
        // A value option as the last argument has nothing to take.
        if (i + 1 >= args.size()) throw UsageError(command + ": " + name + " needs a value");
        // The next word is taken verbatim even when it starts with '-', so "-o -x" names the file
        // "-x".
        value = args[++i];
      }
      parsed.values[name].push_back(*value);
    } else {
      if (value) throw UsageError(command + ": " + name + " takes no value");
      // Flags record an empty value so that Has finds them.
      parsed.values[name].push_back("");
    }
  }
  return parsed;
}

// min and max bound the count of positional words; shape is the usage form quoted in the message.
void ExpectPositional(const std::string& command, const ParsedArgs& args, size_t min, size_t max,
                      const char* shape) {
  if (args.positional.size() < min || args.positional.size() > max) {
    throw UsageError(fmt::format("{}: expected {}", command, shape));
  }
}

// ---------------------------------------------------------------------------
// Files

bool SameFile(const std::string& a, const std::string& b) {
  // Compares device and inode after following links, so a link to the archive counts as the same
  // file; a path that cannot be stat'ed, such as a target not yet created, never matches.
  struct stat sa;
  struct stat sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Fails unless `path` names an existing file that is not a folder. The
// updater creates a missing main archive, which the tool must never do.
void RequireFile(const std::string& path) {
  // stat follows links, so a link to a regular file passes; a missing path reports the errno text.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw ToolError(path, ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) throw ToolError(path, "is a folder, not an archive");
}

// Shared by RequireArchive and merge's patch check so both report a too-short file alike.
constexpr const char* kTooShort = "not an archive (shorter than its header)";

// RequireFile, and long enough to hold an archive header.
void RequireArchive(const std::string& path) {
  // If the second stat fails (the file vanished in between), nothing is thrown here and the later
  // open reports the problem.
  RequireFile(path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) < kHeaderSize) {
    throw ToolError(path, kTooShort);
  }
}

// RequireFile first, so a folder or a missing file gets the tool's own message rather than the
// read's error.
std::vector<uint8_t> ReadWhole(const std::string& path) {
  RequireFile(path);
  std::vector<uint8_t> bytes;
  // The whole file goes into memory; a read failure is reported through ErrorText.
  if (auto ec = platform::ReadWholeFile(platform::DefaultFileSystem(), path, &bytes)) {
    throw ToolError(path, ErrorText(ec));
  }
  return bytes;
}

// Syncs the folder holding `path` so that a rename into it lasts; the SyncDir result is not
// checked.
void SyncFolderOf(const std::string& path) {
  platform::DefaultFileSystem().SyncDir(platform::DirName(path));
}

// A temporary file beside `target` that replaces the target on Commit and is
// removed otherwise.
class TempFile {
 public:
  // The temp file is created at once, so an unwritable folder fails before any work is done.
  explicit TempFile(const std::string& target) : target_(target) {
    const std::string base = platform::BaseName(target);
    // The target must end in a real name: for a target such as "out/" or ".." there is no sibling
    // name to create.
    if (base.empty() || base == "." || base == "..") throw ToolError(target, "not a file name");
    // E.g. target "out/main.pak" gives "out/.main.pak.tmp-XXXXXX"; being in the same folder keeps
    // the later rename on one filesystem.
    path_ = platform::JoinPath(platform::DirName(target), "." + base + ".tmp-XXXXXX");
    // mkostemp replaces the six X's in path_ in place, which is why path_ is passed as a writable
    // buffer.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) throw ToolError(target, "cannot create a temporary file: " + ErrnoText(errno));
    // mkostemp makes the file private; give it the permissions a newly
    // created file would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
  }
  // Until Commit succeeds, the temp file is removed here, also when an exception unwinds; after
  // Commit the name belongs to the target.
  ~TempFile() {
    CloseFd();
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

  // Loops over short writes and retries on EINTR; a write that returns 0 is reported as EIO so the
  // loop cannot spin.
  void Write(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      ssize_t r = ::write(fd_, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw ToolError(target_, "cannot write: " + ErrnoText(r < 0 ? errno : EIO));
      p += r;
      n -= static_cast<size_t>(r);
    }
  }

  // Closes the descriptor so that another opener (the repacker) writes it.
  void Release() { CloseFd(); }

  // fsync runs before the rename so the target never names a file whose data is not on disk; after
  // Release the descriptor is -1 and the fsync is skipped.
  void Commit() {
    if (fd_ >= 0) {
      if (::fsync(fd_) != 0) throw ToolError(target_, "cannot write: " + ErrnoText(errno));
      CloseFd();
    }
    // A failed rename leaves committed_ false, so the destructor still removes the temp file.
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw ToolError(target_, ErrnoText(errno));
    committed_ = true;
    // Runs only after the rename, making the new directory entry itself durable.
    SyncFolderOf(target_);
  }

 private:
  // Safe to call repeatedly: fd_ becomes -1 after the first close.
  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string target_;
  std::string path_;
  // -1 once closed by Release, Commit or the destructor.
  int fd_ = -1;
  bool committed_ = false;
};

// The target keeps its old content unless the write, fsync and rename all succeed.
void WriteFileReplacing(const std::string& path, const void* data, size_t n) {
  TempFile temp(path);
  temp.Write(data, n);
  temp.Commit();
}

// An archive opened for reading; the reader points at the file.
struct ReadArchive {
  // Declared before pak, so it is destroyed after pak, which holds a pointer to it.
  CReadPakFile file;
  CDataPakInspect pak;
};

std::unique_ptr<ReadArchive> OpenForReading(const std::string& path) {
  RequireArchive(path);
  // Heap allocation keeps `file` at a fixed address, so the pointer given to pak.Open stays valid
  // when the unique_ptr is returned.
  auto a = std::make_unique<ReadArchive>();
  if (!a->file.Open(path)) throw ToolError(path, ErrorText(a->file.LastError()));
  if (!a->pak.Open(&a->file)) throw ToolError(path, a->pak.FailureReason());
  return a;
}

// The key under which names compare: create uses it to find names that clash and merge to prepare
// delete names.
std::string Folded(std::string_view name) { return NameKey::Of(name).folded; }

// ---------------------------------------------------------------------------
// create

struct SourceFile {
  // Built from the path below the folder with '\' between components.
  std::string name;  // '\'-separated, relative to the folder, case as found
  std::string path;
  // From stat, checked against the content read later.
  uint64_t size = 0;
};

std::vector<SourceFile> CollectFolder(const std::string& dir, const std::string& skip) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Any failure of the check, e.g. a missing path, is reported as "not a folder".
  if (!fs::is_directory(dir, ec)) throw ToolError(dir, "not a folder");
  struct stat skip_st;
  // `skip` is the output archive, which may not exist yet; then nothing is skipped.
  const bool have_skip = ::stat(skip.c_str(), &skip_st) == 0;

  std::vector<SourceFile> files;
  // directory_options::none does not descend into links to folders.
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) throw ToolError(dir, ec.message());
  // Advancing with an error_code turns an unreadable folder into a ToolError, which PakToolMain
  // reports, instead of a filesystem exception.
  const auto next = [&] {
    it.increment(ec);
    if (ec) throw ToolError(dir, ec.message());
  };
  for (; it != fs::recursive_directory_iterator(); next()) {
    const fs::directory_entry& entry = *it;
    // Symbolic links are neither followed nor packed.
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) throw ToolError(entry.path().string(), ec.message());
    // Sockets, pipes, devices and links are skipped silently.
    if (!fs::is_regular_file(st)) continue;
    struct stat file_st;
    // The entry is regular and not a link, so this stat sees the file itself; its size and
    // identity are used below.
    if (::stat(entry.path().c_str(), &file_st) != 0) throw ToolError(entry.path().string(), ErrnoText(errno));
    // An earlier archive written into the folder itself is not packed again.
    if (have_skip && file_st.st_dev == skip_st.st_dev && file_st.st_ino == skip_st.st_ino) continue;

    // E.g. dir "src" and file "src/data/a.txt" give the parts "data" and "a.txt", hence the name
    // "data\a.txt".
    const fs::path rel = entry.path().lexically_relative(dir);
    std::string name;
    for (const fs::path& part : rel) {
      const std::string p = part.string();
      // A '\' inside a POSIX name would split into two components in the archive.
      if (p.find('\\') != std::string::npos) {
        throw ToolError(entry.path().string(), "a '\\' in a file name would read as a folder separator");
      }
      if (!name.empty()) name += '\\';
      name += p;
    }
    files.push_back({std::move(name), entry.path().string(), static_cast<uint64_t>(file_st.st_size)});
  }
  // Byte order, case-sensitive, so "B.txt" sorts before "a.txt"; this is the packing order.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });

  // Folded name to first file; used to find two files that would share an archive name.
  std::map<std::string, const SourceFile*> folded;
  for (const SourceFile& f : files) {
    // kMaxNameLength bounds the bytes of the '\'-joined name.
    if (f.name.size() > kMaxNameLength) throw ToolError(f.path, "name longer than 255 bytes in the archive");
    if (!IsFileName(f.name)) {
      throw ToolError(f.path, "a name without '.' would read as a folder marker; the file cannot be packed");
    }
    // An entry's size must fit in 32 bits.
    if (f.size > UINT32_MAX) throw ToolError(f.path, "larger than an archive entry can be (4 GiB)");
    // As the message says, names that differ only in case clash: "A.txt" and "a.txt" fold alike,
    // and the later one is refused naming the earlier file's path.
    auto [at, inserted] = folded.emplace(Folded(f.name), &f);
    if (!inserted) throw ToolError(f.path, "same archive name as " + at->second->path + " (names ignore case)");
  }
  return files;
}

// Validates every option before touching the folder, then packs each file and writes the built
// image over -o.
int Create(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err) {
  const ParsedArgs args = ParseArgs("create", argv,
                                    {{"-o", true},
                                     {"--layout", true},
                                     {"--table-version", true},
                                     {"--legacy-header", false},
                                     {"--store", false},
                                     {"--cipher", true},
                                     {"--opaque", true},
                                     {"--extra", true}});
  ExpectPositional("create", args, 1, 1, "create DIR -o ARCHIVE");
  const std::string* target = args.Last("-o");
  if (target == nullptr) throw UsageError("create: -o ARCHIVE is required");

  PakWriterOptions options;
  // 0 means no layout chosen yet; --table-version or the default of 3 settles it below.
  options.layout = 0;
  if (const std::string* v = args.Last("--layout")) {
    if (*v != "1" && *v != "2" && *v != "3") throw UsageError("create: --layout must be 1, 2 or 3");
    // Only "1", "2" or "3" reach here, so the single digit is the layout, e.g. "2" gives 2.
    options.layout = static_cast<uint32_t>((*v)[0] - '0');
  }
  if (const std::string* v = args.Last("--table-version")) {
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts hexadecimal, decimal and octal, so "0x201" and "513" are the same version.
    const unsigned long version = std::strtoul(v->c_str(), &end, 0);
    // Refuses an empty value, trailing characters, overflow and anything above 0xFFFF.
    if (v->empty() || *end != '\0' || errno != 0 || version > 0xFFFF) {
      throw UsageError("create: --table-version must be a number such as 0x201");
    }
    options.version = static_cast<uint32_t>(version);
    // Without --layout the version decides the layout; with it, the version must map to the layout
    // that was given.
    const uint32_t layout = TableLayout(options.version);
    if (options.layout == 0) options.layout = layout;
    // Also refuses a version whose layout lies outside 1 to 3, and a layout 1 version above
    // kMaxLayout1Version.
    if (layout != options.layout || layout < 1 || layout > 3 ||
        (layout == 1 && options.version > kMaxLayout1Version)) {
      throw UsageError(fmt::format("create: table version {:#x} does not belong to layout {}", options.version,
                                   options.layout));
    }
  }
  // Neither --layout nor --table-version given: layout 3.
  if (options.layout == 0) options.layout = 3;
  options.legacy_header = args.Has("--legacy-header");
  options.store = args.Has("--store");
  if (const std::string* v = args.Last("--cipher")) {
    if (*v == "mixed") {
      options.cipher = EntryCipher::kMixed;
    } else if (*v == "head") {
      options.cipher = EntryCipher::kHead;
    } else {
      throw UsageError("create: --cipher must be mixed or head");
    }
    // The layout is final here because --table-version was handled above.
    if (options.layout == 1) {
      throw UsageError("create: --cipher does not apply to layout 1 (its entries are always enciphered, by extension)");
    }
  }
  if (const std::string* v = args.Last("--extra")) {
    options.extra = ReadWhole(*v);
    // Without --table-version the version is still 0, so the default the usage text gives is
    // assumed: --layout 2 --extra f checks 0x201 and passes, while --table-version 0x200 is
    // refused. The extra file is read first, so a missing one is reported before this check.
    const uint32_t version = options.version != 0 ? options.version : options.layout == 2 ? 0x201 : 0x300;
    if (options.layout == 1 || version == 0x200) {
      throw UsageError("create: this table version has no extra block");
    }
  }
  const std::vector<std::string> opaque = args.All("--opaque");

  const std::string& dir = args.positional[0];
  // The target is passed as skip so that an earlier archive written into DIR is not packed into
  // the new one.
  const std::vector<SourceFile> files = CollectFolder(dir, *target);
  // Sum of the sizes found while walking; the progress bar's denominator.
  uint64_t total = 0;
  for (const SourceFile& f : files) total += f.size;

  PakWriter writer(options);
  TerminalProgress progress("packing", err);
  uint64_t done = 0;
  for (const SourceFile& f : files) {
    // Each file is read again here; a size that differs from the walk's is refused, so counts and
    // content agree.
    const std::vector<uint8_t> content = ReadWhole(f.path);
    if (content.size() != f.size) throw ToolError(f.path, "changed while being packed");
    const bool is_opaque = std::any_of(opaque.begin(), opaque.end(), [&](const std::string& glob) {
      // FNM_NOESCAPE makes '\' literal and no FNM_PATHNAME means '*' crosses folders, so "*.wav"
      // matches "sound\a.wav"; FNM_CASEFOLD ignores case.
      return ::fnmatch(glob.c_str(), f.name.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) == 0;
    });
    writer.Add(f.name, content, is_opaque);
    done += f.size;
    progress.OnProgress(done, total);
  }
  // Reports completion even for an empty folder, where the loop never ran.
  progress.OnProgress(total, total);
  progress.Finish();

  std::string why;
  // An empty image means failure, with the reason in why.
  const std::vector<uint8_t> image = writer.Build(&why);
  if (image.empty()) throw ToolError(*target, why);
  // The target is touched only after Build has succeeded.
  WriteFileReplacing(*target, image.data(), image.size());
  fmt::print(out, "created {}: {} entries, {} bytes\n", *target, files.size(), image.size());
  return 0;
}

// ---------------------------------------------------------------------------
// list

std::string HeaderForm(const CDataPak& pak) {
  // Compares the first sizeof kCurrentMagic bytes of the header; any other header is reported as
  // legacy.
  return std::memcmp(pak.Header().data(), kCurrentMagic, sizeof kCurrentMagic) == 0 ? "current" : "legacy";
}

// Prints either a JSON array or a header line and a table, both in the order EntriesByName gives.
int List(const std::vector<std::string>& argv, std::FILE* out, std::FILE*) {
  const ParsedArgs args = ParseArgs("list", argv, {{"--json", false}});
  ExpectPositional("list", args, 1, 1, "list ARCHIVE [--json]");
  const std::string& path = args.positional[0];
  auto a = OpenForReading(path);
  // The same list serves both output forms.
  const std::vector<PakEntry> entries = EntriesByName(a->pak);

  // Each object on its own line with a comma after all but the last: no entries print "[]", one
  // entry prints "[\n  {...}\n]".
  if (args.Has("--json")) {
    fmt::print(out, "[");
    const char* sep = "\n";
    for (const PakEntry& e : entries) {
      fmt::print(out,
                 "{}  {{\"name\": {}, \"real_size\": {}, \"compressed_size\": {}, \"stored_size\": {}, "
                 "\"flags\": {}, \"data_offset\": {}}}",
                 sep, JsonString(e.name), e.real_size, e.compressed_size, e.stored_size, e.flags, e.data_offset);
      sep = ",\n";
    }
    fmt::print(out, "{}]\n", entries.empty() ? "" : "\n");
    return 0;
  }

  std::vector<uint8_t> extra;
  // The return value is not checked; the listing shows whatever size the vector ends with.
  a->pak.ReadExtra(&extra);
  // {:#05x} pads to five characters including "0x", e.g. 0x300 shows as "0x300".
  fmt::print(out, "{}: {} header, version {:#05x}, layout {}, {} entries, table at {} ({} bytes), "
             "extra block {} bytes, file size {}\n",
             path, HeaderForm(a->pak), a->pak.Version(), TableLayout(a->pak.Version()), a->pak.Entries().size(),
             a->pak.TablePosition(), a->pak.TableAreaLength(), extra.size(), a->file.GetSize());
  fmt::print(out, "{:>10} {:>10} {:>10} {:>5} {:>12}  {}\n", "real", "compressed", "stored", "flags", "offset",
             "name");
  for (const PakEntry& e : entries) {
    // The flags are formatted first so that the hex form, e.g. "0x03", fills the five-wide column;
    // names that fail IsFileName are marked as folders.
    fmt::print(out, "{:>10} {:>10} {:>10} {:>5} {:>12}  {}{}\n", e.real_size, e.compressed_size, e.stored_size,
               fmt::format("{:#04x}", e.flags), e.data_offset, PrintableName(e.name), IsFileName(e.name) ? "" : "  (folder)");
  }
  return 0;
}

// ---------------------------------------------------------------------------
// extract

// The components of an entry name as a relative path below the target
// folder, or an empty list with the reason in *why when the name could
// reach outside it.
std::vector<std::string> SafeComponents(std::string_view name, std::string* why) {
  // Splits on both '\' and '/', whichever the archive used.
  std::vector<std::string> parts;
  if (name.empty()) {
    *why = "empty name";
    return {};
  }
  // A leading separator makes the name absolute.
  if (name[0] == '\\' || name[0] == '/') {
    *why = "absolute name";
    return {};
  }
  size_t start = 0;
  // `<=` lets the last component be handled; after it, start becomes size+1 and the loop ends.
  while (start <= name.size()) {
    size_t sep = name.find_first_of("\\/", start);
    if (sep == std::string_view::npos) sep = name.size();
    std::string_view part = name.substr(start, sep - start);
    start = sep + 1;
    // Doubled separators and "." vanish: "a\\.\\b.txt" gives "a" and "b.txt".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      *why = "name leads out of the folder ('..')";
      return {};
    }
    // "c:" starts an absolute or drive-relative name on the game's platform.
    if (parts.empty() && part.size() >= 2 && part[1] == ':') {
      *why = "name starts with a drive";
      return {};
    }
    parts.emplace_back(part);
  }
  // E.g. "./" leaves no component; the empty result is refused by the caller.
  if (parts.empty()) *why = "name without a file or folder";
  return parts;
}

// Opens (creating when missing) the folder `parts` below `root` one
// component at a time without following symbolic links, so that nothing
// already in the target folder can redirect a write outside it.
int OpenFolderBelow(int root, const std::vector<std::string>& parts, size_t count, const std::string& shown) {
  // Works on a duplicate so that closing or replacing it never closes the caller's root.
  platform::UniqueFd fd(::dup(root));
  if (fd.get() < 0) throw ToolError(shown, ErrnoText(errno));
  for (size_t i = 0; i < count; ++i) {
    // EEXIST is accepted whatever holds the name; the openat below then refuses anything but a
    // real folder.
    if (::mkdirat(fd.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      throw ToolError(shown, "cannot create folder " + parts[i] + ": " + ErrnoText(errno));
    }
    // O_NOFOLLOW with O_DIRECTORY makes a link or a file at that name fail instead of being
    // followed.
    int next = ::openat(fd.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) throw ToolError(shown, "cannot open folder " + parts[i] + ": " + ErrnoText(errno));
    fd.reset(next);
  }
  // The caller owns the returned descriptor; with count 0 it is a duplicate of root.
  return fd.release();
}

// Chooses entries, vets all their names, then writes files and folders below DIR.
int Extract(const std::vector<std::string>& argv, std::FILE* out, std::FILE*) {
  const ParsedArgs args = ParseArgs("extract", argv, {});
  // No options are accepted, so any word starting with '-' is refused unless it follows "--".
  if (args.positional.size() < 2) throw UsageError("extract: expected extract ARCHIVE DIR [NAME...]");
  const std::string& path = args.positional[0];
  const std::string& dir = args.positional[1];
  auto a = OpenForReading(path);

  std::vector<PakEntry> chosen;
  // Without NAMEs every entry is chosen, folder markers included.
  if (args.positional.size() == 2) {
    chosen = EntriesByName(a->pak);
  } else {
    for (size_t i = 2; i < args.positional.size(); ++i) {
      const std::string& want = args.positional[i];
      PakEntry e;
      std::string alt = want;
      // Find is tried with the name as given, then with '/' turned into '\', so "data/a.txt" can
      // match "data\a.txt"; case is left to Find.
      std::replace(alt.begin(), alt.end(), '/', '\\');
      if (!a->pak.Find(want, &e) && !a->pak.Find(alt, &e)) throw ToolError(path, "no entry named " + want);
      chosen.push_back(e);
    }
  }

  // Every name is vetted before anything is written: a hostile archive
  // leaves nothing behind.
  std::vector<std::vector<std::string>> targets;
  for (const PakEntry& e : chosen) {
    std::string why;
    std::vector<std::string> parts = SafeComponents(e.name, &why);
    if (parts.empty()) throw ToolError(path, "refusing entry " + PrintableName(e.name) + ": " + why);
    targets.push_back(std::move(parts));
  }

  // DIR itself is created and opened by path, following links; only what lies below it is guarded.
  if (auto ec = platform::DefaultFileSystem().CreateDirectories(dir)) throw ToolError(dir, ErrorText(ec));
  platform::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) throw ToolError(dir, ErrnoText(errno));

  size_t files = 0;
  size_t folders = 0;
  for (size_t i = 0; i < chosen.size(); ++i) {
    const PakEntry& e = chosen[i];
    const std::vector<std::string>& parts = targets[i];
    const std::string shown = fmt::format("{}: entry {}", path, PrintableName(e.name));
    // A folder marker only creates its folders; the descriptor is closed at once.
    if (!IsFileName(e.name)) {
      platform::UniqueFd folder(OpenFolderBelow(root.get(), parts, parts.size(), shown));
      ++folders;
      continue;
    }
    // Vetting guarantees at least one part, so size()-1 names the parent folders and back() the
    // leaf.
    platform::UniqueFd folder(OpenFolderBelow(root.get(), parts, parts.size() - 1, shown));
    const char* leaf = parts.back().c_str();
    // Whatever holds the name now (a file, a link) is replaced, never
    // written through.
    if (::unlinkat(folder.get(), leaf, 0) != 0 && errno != ENOENT) {
      throw ToolError(shown, "cannot replace the existing file: " + ErrnoText(errno));
    }
    // O_EXCL with O_NOFOLLOW: if something recreated the name after the unlink, creation fails
    // rather than writing through it.
    platform::UniqueFd file(::openat(folder.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) throw ToolError(shown, "cannot create the file: " + ErrnoText(errno));
    // Set only by the sink, telling a write failure apart from a read or decode failure reported
    // in why.
    int write_errno = 0;
    // Returning false stops ReadContent; the loop matches TempFile::Write, including EINTR
    // retries.
    auto sink = [&](const uint8_t* p, size_t n) {
      while (n > 0) {
        ssize_t r = ::write(file.get(), p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          write_errno = r < 0 ? errno : EIO;
          return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
      }
      return true;
    };
    std::string why;
    // On failure the partial file is removed before the error is thrown.
    if (!ReadContent(a->pak, e, sink, &why)) {
      ::unlinkat(folder.get(), leaf, 0);
      throw ToolError(shown, write_errno != 0 ? "cannot write: " + ErrnoText(write_errno) : why);
    }
    // A close failure counts as a write error; release() keeps UniqueFd from closing the
    // descriptor a second time.
    if (::close(file.release()) != 0) throw ToolError(shown, "cannot write: " + ErrnoText(errno));
    ++files;
  }
  fmt::print(out, "extracted {} files and {} folders to {}\n", files, folders, dir);
  return 0;
}

// ---------------------------------------------------------------------------
// check

int Check(const std::vector<std::string>& argv, std::FILE* out, std::FILE*) {
  const ParsedArgs args = ParseArgs("check", argv, {});
  ExpectPositional("check", args, 1, 1, "check ARCHIVE");
  const std::string& path = args.positional[0];
  auto a = OpenForReading(path);
  // CheckArchive reports the counts, the free bytes, or the first fault found.
  const CheckResult r = CheckArchive(a->pak);
  if (!r.ok) throw ToolError(path, r.fault);
  fmt::print(out, "ok: {} files, {} folders, {} free bytes of {}\n", r.files, r.folders, r.free_bytes,
             a->file.GetSize());
  return 0;
}

// ---------------------------------------------------------------------------
// merge

// Actual free bytes of the updater's archive as a fresh merge would find them.
uint64_t CurrentFree(CDataPakUpdate& up) {
  // Builds the free map again from the current table, so after a merge the figure reflects the
  // merged archive.
  up.BuildFreeMap();
  return up.FreeTotal();
}

// Collects delete names, loads every patch into memory, counts new names, then lets the updater
// merge in place.
int Merge(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err) {
  // --delete is declared as a flag, but ParseArgs treats it specially and collects its names into
  // delete_names.
  const ParsedArgs args = ParseArgs("merge", argv, {{"--delete", false}, {"--delete-lua", true}});
  if (args.positional.empty()) throw UsageError("merge: expected merge MAIN PATCH... [--delete NAME...]");
  const std::string& main_path = args.positional[0];
  const std::vector<std::string> patches(args.positional.begin() + 1, args.positional.end());

  // The updater compares delete names with folded table names; the tool
  // folds them so that any spelling works.
  std::vector<std::string> deletes;
  for (const std::string& n : args.delete_names) deletes.push_back(Folded(n));
  for (const std::string& script : args.All("--delete-lua")) {
    const std::vector<uint8_t> text = ReadWhole(script);
    std::vector<std::string> names;
    std::string why;
    // The file's bytes are viewed as characters without a copy.
    if (!ParseDeleteScript({reinterpret_cast<const char*>(text.data()), text.size()}, &names, &why)) {
      throw ToolError(script, why);
    }
    for (const std::string& n : names) deletes.push_back(Folded(n));
  }
  // Patches alone, deletes alone, or both are accepted; neither is an error.
  if (patches.empty() && deletes.empty()) throw UsageError("merge: nothing to merge (no PATCH, no --delete)");

  // Checked first because the updater would create a missing main archive.
  RequireArchive(main_path);
  CDataPakUpdate up;
  if (!up.Open(main_path)) throw ToolError(up.LastError());
  // The launcher's delete scripts are looked for below MAIN's folder.
  up.SetClientFolder(platform::DirName(main_path));
  const size_t before = up.Entries().size();

  // A set, so a name present in two patches counts once.
  std::set<std::string> names;
  for (const std::string& patch : patches) {
    const std::vector<uint8_t> bytes = ReadWhole(patch);
    if (bytes.size() < kHeaderSize) throw ToolError(patch, kTooShort);
    // The patch lives in memory; ownership passes to the updater with AddSource.
    auto source = std::make_unique<CDataPakReadToMemory>(bytes.size());
    source->Image().Append(bytes.data(), bytes.size());
    if (!source->Open()) throw ToolError(patch, source->FailureReason());
    NameList list;
    source->CollectNames(&list);
    names.insert(list.begin(), list.end());
    up.AddSource(std::move(source));
  }
  size_t added = 0;
  // Done before UpdatePakData, so Find sees the table as it was before the merge.
  for (const std::string& n : names) {
    PakEntry e;
    if (!up.Find(n, &e)) ++added;
  }

  TerminalProgress progress("merging", err);
  const bool ok = up.UpdatePakData(&progress, deletes);
  progress.Finish();
  if (!ok) throw ToolError(main_path, up.LastError());

  const size_t after = up.Entries().size();
  // Derived from the counts: 100 entries before, 5 new names and 102 after give 3 deleted.
  const size_t removed = before + added - after;
  fmt::print(out, "merged {} patch archive(s) into {}: {} entries replaced, {} added, {} deleted; {} entries now\n",
             patches.size(), main_path, names.size() - added, added, removed, after);
  // Measured after the merge, from a freshly built free map.
  fmt::print(out, "free space: {} bytes of {}\n", CurrentFree(up), up.FileSize());
  return 0;
}

// ---------------------------------------------------------------------------
// repack

int Repack(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err) {
  // Writes the compacted copy through a TempFile so the target is replaced only after the repack
  // succeeded.
  const ParsedArgs args = ParseArgs("repack", argv, {{"-o", true}});
  ExpectPositional("repack", args, 1, 1, "repack ARCHIVE -o NEW");
  const std::string* target = args.Last("-o");
  if (target == nullptr) throw UsageError("repack: -o NEW is required");
  const std::string& path = args.positional[0];
  RequireArchive(path);
  // Repacking an archive into itself is refused; a target that does not exist yet never matches.
  if (SameFile(path, *target)) throw ToolError(*target, "is the archive being repacked; choose another file");

  CDataPakUpdate up;
  if (!up.Open(path)) throw ToolError(up.LastError());
  // Size and free bytes are taken before the repack for the report.
  const uint64_t old_size = up.FileSize();
  const uint64_t old_free = CurrentFree(up);
  NameList names;
  up.CollectNames(&names);

  // Created beside the target and released at once, so the updater opens temp.path() itself;
  // Commit then skips the fsync and only renames.
  TempFile temp(*target);
  temp.Release();
  TerminalProgress progress("repacking", err);
  const bool ok = up.Repack(temp.path(), &progress);
  progress.Finish();
  // On failure the TempFile destructor removes the partial file.
  if (!ok) throw ToolError(*target, up.LastError());
  temp.Commit();

  struct stat st;
  // Shows 0 if the new file cannot be stat'ed.
  const uint64_t new_size = ::stat(target->c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  fmt::print(out, "repacked {} into {}: {} entries, {} bytes (was {} bytes, {} of them free)\n", path, *target,
             names.size(), new_size, old_size, old_free);
  return 0;
}

// ---------------------------------------------------------------------------
// diff

// An entry's bytes in normalised form and the entry normalised with them.
struct Normalised {
  // Kept unchanged because ReadStored receives `entry`; ReadContent later needs the entry as the
  // table has it.
  PakEntry original;  // as in the table, for reading the content
  PakEntry entry;
  // CopySize() bytes of stored content, as ReadStored leaves them.
  std::vector<uint8_t> bytes;
};

// Sizes the buffer by the table entry's CopySize() before ReadStored fills it; any read failure
// aborts the diff.
Normalised ReadNormalised(CDataPakRead& pak, const PakEntry& e, const std::string& path) {
  Normalised n{e, e, std::vector<uint8_t>(e.CopySize())};
  if (!pak.ReadStored(n.entry, n.bytes.data())) {
    throw ToolError(path, "cannot read entry " + PrintableName(e.name));
  }
  return n;
}

// Opaque entries are compared only as stored: flags, both sizes and bytes must all match, and they
// are never decoded.
bool SameEntry(CDataPakRead& old_pak, const Normalised& o, CDataPakRead& new_pak, const Normalised& n) {
  const bool opaque = (o.entry.flags | n.entry.flags) & kFlagOpaque;
  if (opaque) {
    return o.entry.flags == n.entry.flags && o.entry.real_size == n.entry.real_size &&
           o.entry.compressed_size == n.entry.compressed_size && o.bytes == n.bytes;
  }
  // Same compressed-or-not state, same real size and same stored bytes: equal without decoding.
  if ((o.entry.flags & kFlagCompressed) == (n.entry.flags & kFlagCompressed) &&
      o.entry.real_size == n.entry.real_size && o.bytes == n.bytes) {
    return true;
  }
  // A different real size means different content, so decoding is skipped.
  if (o.entry.real_size != n.entry.real_size) return false;
  // Stored differently (another compression level, stored against
  // compressed): the same content is still no change.
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  // Decodes both fully; a decode failure on either side counts as a change, so the entry goes into
  // the patch.
  return ReadContent(old_pak, o.original, &a, nullptr) && ReadContent(new_pak, n.original, &b, nullptr) && a == b;
}

// Builds a patch from NEW's new or changed entries and writes a delete list for entries NEW lacks.
int Diff(const std::vector<std::string>& argv, std::FILE* out, std::FILE*) {
  const ParsedArgs args = ParseArgs("diff", argv, {{"-o", true}});
  ExpectPositional("diff", args, 2, 2, "diff OLD NEW -o PATCH");
  const std::string* target = args.Last("-o");
  if (target == nullptr) throw UsageError("diff: -o PATCH is required");
  const std::string& old_path = args.positional[0];
  const std::string& new_path = args.positional[1];
  // Both inputs are checked so the patch can never overwrite an archive being read.
  if (SameFile(old_path, *target) || SameFile(new_path, *target)) {
    throw ToolError(*target, "is one of the archives being compared; choose another file");
  }
  auto old_a = OpenForReading(old_path);
  auto new_a = OpenForReading(new_path);

  std::vector<uint8_t> old_extra;
  std::vector<uint8_t> new_extra;
  old_a->pak.ReadExtra(&old_extra);
  new_a->pak.ReadExtra(&new_extra);
  PakWriterOptions options;  // current header, layout 3, version 0x300
  // The newest non-empty extra block wins a merge, so a patch carries NEW's
  // block only when it changed.
  if (new_extra != old_extra) options.extra = new_extra;
  // The writer takes entries added below in the order new_names gives.
  PakWriter writer(options);

  NameList old_names;
  NameList new_names;
  old_a->pak.CollectNames(&old_names);
  new_a->pak.CollectNames(&new_names);
  size_t added = 0;
  size_t changed = 0;
  // Each name comes from NEW's own table, so the Find result is not checked.
  for (std::string_view name : new_names) {
    PakEntry ne;
    new_a->pak.Find(name, &ne);
    Normalised n = ReadNormalised(new_a->pak, ne, new_path);
    PakEntry oe;
    if (old_a->pak.Find(name, &oe)) {
      const Normalised o = ReadNormalised(old_a->pak, oe, old_path);
      // Unchanged entries are left out of the patch entirely.
      if (SameEntry(old_a->pak, o, new_a->pak, n)) continue;
      ++changed;
    } else {
      ++added;
    }
    // Stored bytes and sizes are copied as read, so the patch carries the entry without
    // recompressing it.
    WrittenEntry w;
    w.name = std::string(name);
    w.stored = std::move(n.bytes);
    w.compressed_size = n.entry.compressed_size;
    w.real_size = n.entry.real_size;
    w.flags = n.entry.flags;
    writer.AddRaw(std::move(w));
  }
  std::vector<std::string> removed;
  for (std::string_view name : old_names) {
    // binary_search relies on CollectNames giving new_names in sorted order; removed names keep
    // OLD's spelling.
    if (!std::binary_search(new_names.begin(), new_names.end(), name)) removed.emplace_back(name);
  }

  std::string why;
  const std::vector<uint8_t> image = writer.Build(&why);
  if (image.empty()) throw ToolError(*target, why);
  WriteFileReplacing(*target, image.data(), image.size());
  fmt::print(out, "patch {}: {} new and {} changed entries, {} bytes\n", *target, added, changed, image.size());

  // Always "DeleteFiles.lua" beside the patch; when nothing was removed an existing file of that
  // name is left untouched.
  const std::string script = platform::JoinPath(platform::DirName(*target), "DeleteFiles.lua");
  if (removed.empty()) {
    fmt::print(out, "no entries removed; no delete list written\n");
  } else {
    const std::string text = FormatDeleteScript(removed);
    WriteFileReplacing(script, text.data(), text.size());
    fmt::print(out, "delete list {}: {} names\n", script, removed.size());
  }
  return 0;
}

// ---------------------------------------------------------------------------

struct Command {
  // Matched exactly against the first argument, case-sensitive.
  std::string_view name;
  int (*run)(const std::vector<std::string>&, std::FILE*, std::FILE*);
};

// The dispatch table PakToolMain searches; adding a command means adding a row here.
constexpr Command kCommands[] = {
    {"create", Create}, {"list", List},     {"extract", Extract}, {"check", Check},
    {"merge", Merge},   {"repack", Repack}, {"diff", Diff},
};

}  // namespace

// One static raw string, printed on stdout for help and on stderr when no arguments are given.
const char* PakToolUsage() {
  return R"(usage: tessaril-pak COMMAND ARGUMENTS...

Works on the game's resource archives (the main archive and patch archives).
Entry names use '\' between folders and are kept folded to lower case.

  create DIR -o ARCHIVE [--layout 1|2|3] [--table-version V] [--legacy-header]
         [--store] [--cipher mixed|head] [--opaque GLOB]... [--extra FILE]
      Packs every regular file below DIR (symbolic links are skipped) in name
      order, compressed with zlib level 6 unless --store. Names are relative
      to DIR; a name needs a '.' (without one it would mark a folder). The
      options produce every form the launcher reads: table layout and version
      (default layout 3, version 0x300; 0x101 for layout 1, 0x201 for 2), the
      legacy header, enciphered entries (layout 1 always enciphers by
      extension), opaque entries for names matching GLOB (fnmatch, '\' is a
      plain character, case ignored) and an extra block taken from FILE.

  list ARCHIVE [--json]
      The header and one line per entry in name order: real, compressed and
      stored size, flags, data offset, name. --json prints a JSON array
      instead (names that are not UTF-8 show their bytes as \u00XX).

  extract ARCHIVE DIR [NAME...]
      Writes the content of every entry, or of the NAMEs (any case, '/' or
      '\'), below DIR; folder markers become folders. Names that would land
      outside DIR are refused before anything is written.

  check ARCHIVE
      Verifies that entries lie inside the file apart from each other, the
      header and the table, and that each yields its real size. Prints "ok",
      the counts and the free bytes, or the first fault.

  merge MAIN [PATCH...] [--delete NAME...] [--delete-lua FILE]...
      Merges the patch archives into MAIN in place, as the launcher does; a
      later PATCH wins over an earlier one. Then removes the named entries:
      NAMEs are folded to lower case by the tool, so any spelling works, but
      separators must match the archive's. --delete-lua reads the names of
      a DeleteFiles.lua written by diff. When names are deleted, the
      launcher's delete scripts (Corvane\LuaFiles514\Local\DeleteFiles.lub
      and .lua) below MAIN's folder are removed, as the launcher does.

  repack ARCHIVE -o NEW
      Writes a compact copy of ARCHIVE without free space to NEW (which must
      be another file). Folder markers are dropped.

  diff OLD NEW -o PATCH
      Writes a patch archive with the entries of NEW that are new or whose
      content differs from OLD, and, when NEW lacks entries of OLD, a
      DeleteFiles.lua listing them in PATCH's folder.

Errors are reported on one line; the exit status is 1 on any failure. On a
terminal, create, merge and repack show a progress bar.
)";
}

// Returns the command's status or 1; output problems on `out` also turn success into 1.
int PakToolMain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // No arguments: usage on err and status 1, since nothing was asked for.
  if (args.empty()) {
    std::fputs(PakToolUsage(), err);
    return 1;
  }
  // "--help" anywhere wins, so "extract a.pak out --help" only prints usage; the status reflects
  // only whether `out` could be flushed.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help" ||
      std::find(args.begin(), args.end(), "--help") != args.end()) {
    std::fputs(PakToolUsage(), out);
    return std::fflush(out) == 0 ? 0 : 1;
  }
  const auto* cmd = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [&](const Command& c) { return c.name == args[0]; });
  // Stays 1 if the command throws.
  int status = 1;
  try {
    if (cmd == std::end(kCommands)) throw UsageError("unknown command '" + args[0] + "'");
    status = cmd->run(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  } catch (const UsageError& e) {
    fmt::print(err, "tessaril-pak: {} (see tessaril-pak --help)\n", e.what());
    return 1;
  } catch (const ToolError& e) {
    fmt::print(err, "tessaril-pak: {}\n", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    // args[0] is the command name, e.g. "create: out of memory".
    fmt::print(err, "tessaril-pak: {}: out of memory\n", args[0]);
    return 1;
  }
  // A full disk or closed pipe on standard output turns a successful command into status 1; errno
  // is read right after the failing flush.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    fmt::print(err, "tessaril-pak: standard output: {}\n", ErrnoText(errno));
    return 1;
  }
  return status;
}

}  // namespace tessaril::tools
