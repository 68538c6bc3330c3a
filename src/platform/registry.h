// The registry: keys and values under three roots, kept in text files.
//
// Each root is one file in the registry export format:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\Quillon\TessarilOnline]
//   @="default value"
//   "Name"="text with \\ and \" escaped"
//   "Count"=dword:0000002a
//   "Blob"=hex:01,02,ff
//   "Lines"=hex(1):61,00,0a,00,00,00      (a text that needs it, UTF-16LE)
//
// The files live in $TESSARIL_REGISTRY_DIR, else $XDG_CONFIG_HOME/tessaril,
// else ~/.config/tessaril. Every change re-reads the file under a lock and
// replaces it atomically, so two processes (the launcher and the settings
// tool) never lose each other's values. Key and value names compare without
// regard to ASCII case, as on Windows; they keep the case of their creation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaril::platform {

enum class RegRoot { kCurrentUser, kClassesRoot, kLocalMachine };

enum RegType : uint32_t { kRegSz = 1, kRegBinary = 3, kRegDword = 4 };

struct RegValue {
  uint32_t type = kRegSz;
  std::vector<uint8_t> data;  // REG_SZ: the text without terminator; REG_DWORD: 4 bytes LE

  static RegValue String(std::string_view text);
  static RegValue Dword(uint32_t v);
  static RegValue Binary(std::vector<uint8_t> bytes);
  std::string AsString() const { return {data.begin(), data.end()}; }
  std::optional<uint32_t> AsDword() const;
  bool operator==(const RegValue&) const = default;
};

// Paths of keys use '\' and no root ("Software\Quillon\TessarilOnline").
// A value name of "" is the key's default value.
class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key and its missing parents.
  virtual bool CreateKey(RegRoot root, const std::string& key) = 0;
  virtual bool KeyExists(RegRoot root, const std::string& key) = 0;
  // Creates the key when needed.
  virtual bool SetValue(RegRoot root, const std::string& key, const std::string& name,
                        const RegValue& value) = 0;
  virtual std::optional<RegValue> GetValue(RegRoot root, const std::string& key, const std::string& name) = 0;
  virtual bool DeleteValue(RegRoot root, const std::string& key, const std::string& name) = 0;

  bool SetString(RegRoot root, const std::string& key, const std::string& name, std::string_view text) {
    return SetValue(root, key, name, RegValue::String(text));
  }
  bool SetDword(RegRoot root, const std::string& key, const std::string& name, uint32_t v) {
    return SetValue(root, key, name, RegValue::Dword(v));
  }
};

// The file-backed store in `folder` (created when missing).
class FileRegistry : public Registry {
 public:
  explicit FileRegistry(std::string folder);

  bool CreateKey(RegRoot root, const std::string& key) override;
  bool KeyExists(RegRoot root, const std::string& key) override;
  bool SetValue(RegRoot root, const std::string& key, const std::string& name, const RegValue& value) override;
  std::optional<RegValue> GetValue(RegRoot root, const std::string& key, const std::string& name) override;
  bool DeleteValue(RegRoot root, const std::string& key, const std::string& name) override;

  const std::string& Folder() const { return folder_; }
  std::string FileOf(RegRoot root) const;

 private:
  std::string folder_;
};

// Where the process's registry lives (see above).
std::string DefaultRegistryFolder();
// The process-wide store in DefaultRegistryFolder().
Registry& DefaultRegistry();

const char* RootName(RegRoot root);

}  // namespace tessaril::platform
