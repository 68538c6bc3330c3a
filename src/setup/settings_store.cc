/*
 * Moves the CRegistry record to and from the registry's settings key and the saved option file.
 * Load resets the record to defaults, reads the device and sound values from the registry, puts
 * the saved file's foreign lines into kept_lines, and then reads the saved options through
 * CLuaOption. Save first rewrites the file with only the kept lines, then writes the registry
 * values, then reads that file back and appends the generated option and switch lines.
 * WriteKeptLines must therefore run before AppendSettings. Every file write goes through
 * ReplaceFile.
 */
#include "setup/settings_store.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace tessaril::setup {

namespace {

using platform::RegValue;

template <size_t N>
RegValue WholeField(const FixedText<N>& text) {
  const auto& bytes = text.Bytes();
  return RegValue{platform::kRegSz, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

// A text value read into a field of N bytes: it must fit with its
// terminator, as a read into an N-byte buffer would.
template <size_t N>
void ReadText(platform::Registry& reg, const char* name, FixedText<N>* field) {
  const auto v = reg.GetValue(kSettingsRoot, kSettingsKey, name);
  if (!v || v->type != platform::kRegSz) return;
  const std::string text = v->AsString();
  // The text is cut at its first zero. For N = 40, a 39-character name is taken. A 40-character
  // name is rejected whole and leaves the field unchanged; it is not truncated.
  const std::string_view content = std::string_view(text).substr(0, text.find('\0'));
  if (content.size() > N - 1) return;
  field->Set(content);
}

void ReadGuid(platform::Registry& reg, const char* name, Guid* field) {
  const auto v = reg.GetValue(kSettingsRoot, kSettingsKey, name);
  // Anything other than exactly 16 binary bytes keeps the GUID the field already had.
  if (!v || v->type != platform::kRegBinary || v->data.size() != 16) return;
  std::array<uint8_t, 16> bytes;
  std::copy(v->data.begin(), v->data.end(), bytes.begin());
  *field = Guid::FromBytes(bytes);
}

RegValue GuidValue(const Guid& guid) {
  const auto bytes = guid.ToBytes();
  return RegValue::Binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// A negative int is stored as its 32-bit two's-complement pattern, so -1 becomes 0xFFFFFFFF.
RegValue IntValue(int v) { return RegValue::Dword(static_cast<uint32_t>(v)); }

}  // namespace

// This is a substring test, so any line that merely mentions a key, such as a Lua comment
// containing "WIDTH", counts as one of the tool's own lines and is dropped on the next load.
bool NamesOptionKey(std::string_view line) {
  for (const char* key : kOptionInfoKeys) {
    if (line.find(key) != std::string_view::npos) return true;
  }
  for (const char* key : kCmdOnOffKeys) {
    if (line.find(key) != std::string_view::npos) return true;
  }
  return false;
}

SettingsStore::SettingsStore(CRegistry& record, CLuaOption& lua, platform::Registry& registry)
    : record_(record), lua_(lua), registry_(registry) {}

void SettingsStore::Load() {
  // LoadRegistry resets the record, so it must run first. LoadSavedSettings then uses the values
  // already in the record as fallbacks for missing keys.
  LoadRegistry();
  LoadKeptLines();
  LoadSavedSettings();
}

void SettingsStore::Save() {
  // The file is first cut down to the kept lines. AppendSettings reads it back and adds a single
  // fresh copy of the tool's lines.
  WriteKeptLines();
  SaveRegistry();
  AppendSettings();
}

void SettingsStore::LoadRegistry() {
  // The reset comes before any registry read, so every value the registry lacks stays at its
  // default. kept_lines is not touched by the reset.
  record_.ResetToDefaults(lua_);
  registry_.CreateKey(kSettingsRoot, kMarkerKey);
  if (!registry_.KeyExists(kSettingsRoot, kSettingsKey)) {
    // A missing settings key is seeded with the defaults that were just set.
    SaveRegistry();
    return;
  }
  ReadText(registry_, "DEVICENAME", &record_.device_name);
  ReadGuid(registry_, "GUIDDEVICE", &record_.guid_device);
  ReadGuid(registry_, "GUIDDRIVER", &record_.guid_driver);
  // SOUNDMODE is taken only when it reads as a DWORD; otherwise sound_mode keeps its default of 1.
  if (const auto v = registry_.GetValue(kSettingsRoot, kSettingsKey, "SOUNDMODE")) {
    if (const auto dword = v->AsDword()) record_.sound_mode = static_cast<int>(*dword);
  }
}

void SettingsStore::LoadKeptLines() {
  const GameFolder& folder = lua_.Folder();
  const std::string path = folder.Resolve(kSavedFile);
  // If a folder has this name, no lines are kept.
  if (folder.fs->IsDirectory(path)) return;
  std::vector<uint8_t> bytes;
  // A nonzero result (an unreadable file, or one larger than kMaxSavedFileSize) leaves kept_lines
  // unchanged.
  if (platform::ReadWholeFile(*folder.fs, path, &bytes, kMaxSavedFileSize)) return;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Read as a text file: CR LF and LF end a line.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // After the last line, pos moves past the end and the loop stops. For example, "a\r\nb" yields
    // the lines "a" and "b".
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Empty lines are dropped, including the blank line written between the two tables, so blank
    // lines do not pile up from one save to the next.
    if (!line.empty() && !NamesOptionKey(line)) record_.kept_lines.emplace_back(line);
  }
}

void SettingsStore::LoadSavedSettings() {
  CRegistry& r = record_;
  for (size_t i = 0; i < kOptionNumberCount; ++i) {
    // Each of the first twelve keys has a field, so the pointer is not null here; the field's
    // current value is the fallback passed to the reader.
    int* field = r.OptionField(kOptionInfoKeys[i]);
    *field = lua_.GetSavedOption(kOptionInfoKeys[i], *field);
  }
  // These two are assigned whatever the reader returns, with no fallback to the current value.
  r.dx9_device_id = lua_.GetSavedGuid("DX9DEVICEID");
  r.dx9_device_name.Set(lua_.GetSavedText("DX9DEVICENAME"));
  for (const char* key : kCmdOnOffKeys) {
    int* field = r.SwitchField(key);
    *field = lua_.GetSavedSwitch(key, *field);
  }
}

bool SettingsStore::ReplaceFile(const char* game_path, const std::string& bytes) {
  const GameFolder& folder = lua_.Folder();
  const std::string path = folder.Resolve(game_path);
  {
    // Opening for writing first keeps a file the player made read-only,
    // and a folder of that name, as they are.
    std::unique_ptr<platform::File> probe;
    // A nonzero result from Open (for example a read-only file or a folder of this name) returns
    // false without writing. The probe is closed when the block ends, before the replacement.
    if (folder.fs->Open(path, platform::OpenMode::kReadWrite, platform::Sharing::kShared, &probe)) {
      return false;
    }
  }
  // Returns true when WriteFileAtomically reports zero.
  return !platform::WriteFileAtomically(*folder.fs, path, bytes.data(), bytes.size());
}

void SettingsStore::WriteKeptLines() {
  std::string text;
  // Every kept line gets CR LF. With no kept lines, an empty file is written.
  for (const std::string& line : record_.kept_lines) text.append(line).append("\r\n");
  ReplaceFile(kSavedFile, text);
}

void SettingsStore::SaveRegistry() {
  const CRegistry& r = record_;
  // Each group creates the key again, so a failure in the first group does not stop the second
  // group from being tried.
  if (registry_.CreateKey(kSettingsRoot, kSettingsKey)) {
    registry_.SetValue(kSettingsRoot, kSettingsKey, "DEVICENAME", WholeField(r.device_name));
    registry_.SetValue(kSettingsRoot, kSettingsKey, "GUIDDEVICE", GuidValue(r.guid_device));
    registry_.SetValue(kSettingsRoot, kSettingsKey, "GUIDDRIVER", GuidValue(r.guid_driver));
  }
  if (registry_.CreateKey(kSettingsRoot, kSettingsKey)) {
    registry_.SetValue(kSettingsRoot, kSettingsKey, "SOUNDMODE", IntValue(r.sound_mode));
    registry_.SetValue(kSettingsRoot, kSettingsKey, "SPEAKERTYPE", IntValue(r.speaker_type));
    registry_.SetValue(kSettingsRoot, kSettingsKey, "DIGITALRATETYPE", IntValue(r.digital_rate_type));
    registry_.SetValue(kSettingsRoot, kSettingsKey, "DIGITALBITSTYPE", IntValue(r.digital_bits_type));
    registry_.SetValue(kSettingsRoot, kSettingsKey, "PROVIDERNAME", WholeField(r.provider_name));
  }
}

std::string SettingsStore::SettingsText(const CRegistry& record) {
  const CRegistry& r = record;
  std::string text;
  for (size_t i = 0; i < kOptionNumberCount; ++i) {
    // One line per number field, in key order; for example, bgm_volume is written under
    // "Bgm_Volume".
    CLuaOption::WriteNumberLine(&text, kOptionTable, kOptionInfoKeys[i], *r.OptionField(kOptionInfoKeys[i]));
  }
  CLuaOption::WriteGuidLine(&text, kOptionTable, "DX9DEVICEID", r.dx9_device_id);
  CLuaOption::WriteTextLine(&text, kOptionTable, "DX9DEVICENAME", r.dx9_device_name.View());
  // This blank line separates the two tables. LoadKeptLines drops it on the next load.
  text.append("\r\n");
  for (const char* key : kCmdOnOffKeys) {
    CLuaOption::WriteNumberLine(&text, kSwitchTable, key, *r.SwitchField(key));
  }
  return text;
}

void SettingsStore::AppendSettings() {
  const GameFolder& folder = lua_.Folder();
  // This path differs from kSavedFile only in letter case and names the same file.
  const std::string path = folder.Resolve(kSavedFileForAppend);
  std::vector<uint8_t> old;
  // If the path exists but is a folder or cannot be read, nothing is appended. If it is missing,
  // old stays empty and the file is created holding only the settings text.
  if (folder.fs->Exists(path) &&
      (folder.fs->IsDirectory(path) || platform::ReadWholeFile(*folder.fs, path, &old, kMaxSavedFileSize))) {
    return;
  }
  std::string text(old.begin(), old.end());
  text += SettingsText(record_);
  ReplaceFile(kSavedFileForAppend, text);
}

}  // namespace tessaril::setup
