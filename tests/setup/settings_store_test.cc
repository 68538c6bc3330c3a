// The settings tool's store: the record and its defaults, the option
// scripts (precompiled or source, without Lua's libraries), the saved option
// file byte for byte with its kept lines, and the registry values.
#include "setup/settings_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "platform/lua_chunk.h"
#include "platform/registry.h"
#include "support/test_util.h"

namespace tessaril::setup {
namespace {

using platform::FileRegistry;
using platform::RegRoot;
using platform::RegValue;
using testing::Bytes;
using testing::TempDir;
using testing::Text;

// A defaults file in which every value differs, so that a value read from
// the wrong key shows.
constexpr const char* kDefaults =
    "OptionInfoList = {\n"
    "  [\"Bgm_Volume\"] = 101, [\"Effect_Volume\"] = 102, [\"MouseExclusive\"] = 103,\n"
    "  [\"ISFULLSCREENMODE\"] = 104, [\"WIDTH\"] = 105, [\"HEIGHT\"] = 106, [\"BITPERPIXEL\"] = 107,\n"
    "  [\"DEVICECNT\"] = 108, [\"MODECNT\"] = 109, [\"SPRITEMODE\"] = 110, [\"TEXTUREMODE\"] = 111,\n"
    "  [\"RENDERSYSTEM\"] = 2, [\"DX9DEVICEID\"] = \"\", [\"DX9DEVICENAME\"] = \"\",\n"
    "}\n"
    "CmdOnOffList = {}\n"
    "local names = { \"/bgm\", \"/sound\", \"/notrade\", \"/noshift\", \"/noctrl\", \"/skillfail\",\n"
    "  \"/notalkmsg\", \"/notalkmsg2\", \"/showname\", \"/fog\", \"/aura\", \"/window\", \"/miss\",\n"
    "  \"/effect\", \"/shopping\", \"/stateinfo\", \"/loginout\", \"/snap\", \"/itemsnap\", \"/camera\",\n"
    "  \"/hoai\", \"/merai\", \"/lightmap\" }\n"
    "for i = 1, 23 do CmdOnOffList[names[i]] = 200 + i end\n";

// Compiles Lua source with the system's compiler and brings the chunk into
// the 32-bit layout in which the game ships its ".lub" files.
std::string CompileTo32Bit(const std::string& source) {
  // The source and the compiled chunk are kept in a temporary folder made for this call. Both
  // paths are wrapped in single quotes for the shell that std::system runs, and luac5.1 must be on
  // the PATH.
  TempDir tmp;
  testing::WriteFile(tmp / "in.lua", Bytes(source));
  const std::string cmd = "luac5.1 -o '" + (tmp / "out.luac") + "' '" + (tmp / "in.lua") + "'";
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // failed compile is reported, but the function still goes on and returns whatever the conversion
  // leaves in `out`.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string out;
  // Only kConverted passes. Any other status fails the calling test, but the output is still
  // returned.
  EXPECT_EQ(platform::ConvertChunk(Text(testing::ReadFile(tmp / "out.luac")), 4, &out),
            platform::ChunkStatus::kConverted);
  return out;
}

// A registry that remembers exactly what it was handed, and can refuse keys.
class RecordingRegistry : public platform::Registry {
 public:
  // With refuse_keys set, CreateKey and SetValue both report failure and record nothing. This lets
  // a test check that no value reaches the registry when keys cannot be made.
  bool CreateKey(RegRoot, const std::string& key) override {
    if (refuse_keys) return false;
    keys.insert(key);
    return true;
  }
  // The root is ignored by every method, so keys from different roots share one namespace here.
  bool KeyExists(RegRoot, const std::string& key) override { return keys.count(key) > 0; }
  // SetValue records the key as existing even when CreateKey was never called. The value is stored
  // under "key|name", so `values` can be compared directly with a wanted map built the same way.
  bool SetValue(RegRoot, const std::string& key, const std::string& name, const RegValue& value) override {
    if (refuse_keys) return false;
    keys.insert(key);
    values[key + "|" + name] = value;
    return true;
  }
  // Returns a copy of what SetValue stored, or nullopt for a key and name pair that was never set.
  std::optional<RegValue> GetValue(RegRoot, const std::string& key, const std::string& name) override {
    auto it = values.find(key + "|" + name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // Deletion always fails and changes nothing.
  bool DeleteValue(RegRoot, const std::string&, const std::string&) override { return false; }

  // Public so tests can set refusal before a store runs and inspect exactly what it wrote
  // afterwards.
  bool refuse_keys = false;
  std::set<std::string> keys;
  std::map<std::string, RegValue> values;
};

// Each test gets a fresh temporary game folder, a file-backed registry inside it, and a CLuaOption
// rooted at that folder. Nothing carries over between tests except process-wide state such as the
// CRegistry instance.
class SettingsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ must stay declared before registry_ and lua_,
  // which take its path.
  SettingsTest()
      : registry_(dir_ / "registry"), lua_(GameFolder{&platform::DefaultFileSystem(), dir_.path()}) {}

  // Writes a file at a game path ('\' separated) below the game folder.
  void Put(const std::string& game_path, const std::string& content) {
    // Game paths use '\'. They are turned into native paths, so
    // "System\\LuaFiles514\\OptionInfo.lua" is written at System/LuaFiles514/OptionInfo.lua.
    std::string native = game_path;
    for (char& c : native) {
      if (c == '\\') c = '/';
    }
    // Parent folders are created first. As a result, Put on a "savedata\\..." path also makes the
    // save folder, even without MakeSaveFolder.
    std::filesystem::create_directories(std::filesystem::path(dir_ / native).parent_path());
    testing::WriteFile(dir_ / native, Bytes(content));
  }
  // Get and Exists take native, '/'-separated paths, unlike Put.
  std::string Get(const std::string& native) { return Text(testing::ReadFile(dir_ / native)); }
  bool Exists(const std::string& native) { return std::filesystem::exists(dir_ / native); }

  // Overwrites the defaults script on every call. The loader reads the file again on each lookup,
  // so a test can swap scripts between lookups.
  void PutDefaults(const std::string& source = kDefaults) {
    Put("System\\LuaFiles514\\OptionInfo.lua", source);
  }
  // Saves write the option file only when this folder already exists, as FileStepsFailSilently
  // checks.
  void MakeSaveFolder() { std::filesystem::create_directories(dir_ / "savedata"); }

  // Every store built here shares the fixture's lua_ and registry_, so a later store sees what an
  // earlier one saved.
  SettingsStore Store(CRegistry& record) { return SettingsStore(record, lua_, registry_); }

  // Reads from the settings key under the local-machine root, where the store writes and reads its
  // registry values.
  std::optional<RegValue> Value(const char* name) {
    return registry_.GetValue(RegRoot::kLocalMachine, kSettingsKey, name);
  }

  // The fixture's temporary folder; the registry and the Lua loader both live inside it.
  TempDir dir_;
  FileRegistry registry_;
  CLuaOption lua_;
};

// A GUID with a different byte in every position, so a swapped or misplaced field changes the text
// or bytes.
Guid SampleGuid() {
  return Guid{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
}

// ---- GUID texts ----

TEST(GuidText, RoundTripsBracedAndBare) {
  // The null GUID and the all-FF GUID test zero padding and full-width digits. The small ascending
  // values show each field landing in its own place.
  const Guid cases[] = {
      Guid{},
      SampleGuid(),
      Guid{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      Guid{0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}},
  };
  for (const Guid& g : cases) {
    for (bool braced : {true, false}) {
      // Braced text is 38 characters and bare text 36, as the next line checks.
      const std::string text = CLuaOption::GuidToText(g, braced);
      EXPECT_EQ(text.size(), braced ? 38u : 36u) << text;
      // Seeded with a value that differs from every case, so the final equality proves TextToGuid
      // wrote the result.
      Guid back{0x1234};
      EXPECT_EQ(CLuaOption::TextToGuid(text, braced, &back), 1) << text;
      EXPECT_EQ(back, g) << text;
    }
  }
}

TEST(GuidText, FormatsUpperCaseInFieldOrder) {
  // Upper-case hex digits, fields in declaration order, with the last eight bytes split two and
  // six after the fourth hyphen.
  EXPECT_EQ(CLuaOption::GuidToText(SampleGuid(), true), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(CLuaOption::GuidToText(SampleGuid(), false), "6B29FC40-CA47-1067-B31D-00DD010662DA");
  EXPECT_EQ(CLuaOption::GuidToText(Guid{}, true), "{00000000-0000-0000-0000-000000000000}");
}

// TextToGuid has three outcomes in these cases: 1 on success, -1 for empty text, and 0 for any
// other text that does not match the braced or bare form asked for.
TEST(GuidText, ScanResults) {
  struct Case {
    const char* text;
    bool braced;
    int result;
  } cases[] = {
      {"{6b29fc40-ca47-1067-b31d-00dd010662da}", true, 1},  // either case
      {"{6B29FC40-ca47-1067-B31D-00dd010662DA}", true, 1},
      {"6b29fc40-ca47-1067-b31d-00dd010662da", false, 1},
      {"", true, -1},
      {"", false, -1},
      {"6B29FC40-CA47-1067-B31D-00DD010662DA", true, 0},     // braces missing
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", false, 0},  // braces where none belong
      {"{6B29FC40-CA47-1067-B31D-00DD010662}", true, 0},     // a byte short
      {"{6B29FC40-CA47-1067-B31D}", true, 0},
      {"{6B29FC40-CA47-1067-XX1D-00DD010662DA}", true, 0},  // not hexadecimal
      {"\\\\.\\DISPLAY1", true, 0},
      {"garbage", false, 0},
  };
  for (const Case& c : cases) {
    Guid g = SampleGuid();
    EXPECT_EQ(CLuaOption::TextToGuid(c.text, c.braced, &g), c.result) << c.text;
    // Both branches expect SampleGuid. On success every good case spells the sample; on failure
    // the output must be left as it was.
    if (c.result == 1) {
      EXPECT_EQ(g, SampleGuid()) << c.text;
    } else {
      EXPECT_EQ(g, SampleGuid()) << "untouched on failure: " << c.text;
    }
  }
}

TEST(GuidText, StoredBytesAreTheInMemoryLayout) {
  // The first three fields are stored low byte first, and the last eight as they stand. For
  // example, 0x6B29FC40 becomes 40 FC 29 6B and 0xCA47 becomes 47 CA.
  const auto bytes = SampleGuid().ToBytes();
  const std::array<uint8_t, 16> want = {0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x10,
                                        0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(Guid::FromBytes(want), SampleGuid());
}

// ---- Line writers ----

TEST(LineWriters, ExactBytes) {
  // Each writer appends one line of the form Table["key"] = value, ended by CR LF.
  std::string out;
  CLuaOption::WriteNumberLine(&out, "OptionInfoList", "WIDTH", 1024);
  CLuaOption::WriteNumberLine(&out, "CmdOnOffList", "/bgm", -1);
  // INT_MIN is printed in full as -2147483648.
  CLuaOption::WriteNumberLine(&out, "OptionInfoList", "MODECNT", INT_MIN);
  CLuaOption::WriteGuidLine(&out, "OptionInfoList", "DX9DEVICEID", SampleGuid());
  CLuaOption::WriteTextLine(&out, "OptionInfoList", "DX9DEVICENAME", "\\\\.\\DISPLAY1");
  // Backslashes in text values come out doubled; the raw literal below holds four for the value's
  // two. Inner quotes are written as they stand.
  CLuaOption::WriteTextLine(&out, "OptionInfoList", "DX9DEVICENAME", "say \"hi\"");  // quotes stay
  CLuaOption::WriteTextLine(&out, "OptionInfoList", "DX9DEVICENAME", "");
  EXPECT_EQ(out,
            "OptionInfoList[\"WIDTH\"] = 1024\r\n"
            "CmdOnOffList[\"/bgm\"] = -1\r\n"
            "OptionInfoList[\"MODECNT\"] = -2147483648\r\n"
            "OptionInfoList[\"DX9DEVICEID\"] = \"{6B29FC40-CA47-1067-B31D-00DD010662DA}\"\r\n"
            R"(OptionInfoList["DX9DEVICENAME"] = "\\\\.\\DISPLAY1")"
            "\r\n"
            "OptionInfoList[\"DX9DEVICENAME\"] = \"say \"hi\"\"\r\n"
            "OptionInfoList[\"DX9DEVICENAME\"] = \"\"\r\n");
}

// ---- The record ----

TEST(Record, OneProcessWideInstance) {
  // Starts by asserting that no instance exists, so any other test in this process that creates
  // one must destroy it before this runs.
  ASSERT_EQ(CRegistry::GetInstance(), nullptr);
  ASSERT_TRUE(CRegistry::CrateInstance());
  CRegistry* first = CRegistry::GetInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->usable, 1);
  // A second creation is refused and leaves the first instance in place.
  EXPECT_FALSE(CRegistry::CrateInstance()) << "a second instance";
  EXPECT_EQ(CRegistry::GetInstance(), first);
  CRegistry::DestroyInstance();
  EXPECT_EQ(CRegistry::GetInstance(), nullptr);
  // Destroying without an instance does nothing, and creation works again afterwards.
  CRegistry::DestroyInstance();  // without one: nothing happens
  EXPECT_TRUE(CRegistry::CrateInstance());
  CRegistry::DestroyInstance();
}

TEST(Record, FieldsByKeyName) {
  // Numbers the option keys 1 to 12 in key order, so each expectation below names the field that
  // sits at that position.
  CRegistry r;
  for (size_t i = 0; i < kOptionNumberCount; ++i)
    *r.OptionField(kOptionInfoKeys[i]) = static_cast<int>(i + 1);
  EXPECT_EQ(r.bgm_volume, 1);
  EXPECT_EQ(r.effect_volume, 2);
  EXPECT_EQ(r.mouse_exclusive, 3);
  EXPECT_EQ(r.full_screen, 4);
  EXPECT_EQ(r.width, 5);
  EXPECT_EQ(r.height, 6);
  EXPECT_EQ(r.bit_per_pixel, 7);
  EXPECT_EQ(r.device_cnt, 8);
  EXPECT_EQ(r.mode_cnt, 9);
  EXPECT_EQ(r.sprite_mode, 10);
  EXPECT_EQ(r.texture_mode, 11);
  EXPECT_EQ(r.render_system, 12);
  // OptionField returns nullptr for text-valued keys and for any name that is not an exact,
  // case-matching key.
  EXPECT_EQ(r.OptionField("DX9DEVICEID"), nullptr) << "not a number field";
  EXPECT_EQ(r.OptionField("width"), nullptr) << "names are case-sensitive";

  // The first two switch keys map to the separate bgm and sound fields and the remaining 21 go to
  // `switches`. With index i as the value, the front holds 2 (/notrade) and the back holds 22
  // (/lightmap).
  for (size_t i = 0; i < kCmdOnOffKeys.size(); ++i) *r.SwitchField(kCmdOnOffKeys[i]) = static_cast<int>(i);
  EXPECT_EQ(r.bgm, 0);
  EXPECT_EQ(r.sound, 1);
  EXPECT_EQ(r.switches.front(), 2) << "/notrade";
  EXPECT_EQ(r.switches.back(), 22) << "/lightmap";
  EXPECT_EQ(r.SwitchField("notrade"), nullptr) << "switches keep their slash";
}

TEST(Record, FixedTextsAreCutAndPadded) {
  // FixedText<8> keeps at most seven characters plus a terminator, so "abcdefghij" becomes
  // "abcdefg".
  FixedText<8> t("abcdefghij");
  EXPECT_EQ(t.View(), "abcdefg");
  t.Set("ab");
  // Set zeroes the whole buffer, so no byte of the earlier "abcdefg" survives behind the
  // terminator.
  EXPECT_EQ(t.Bytes(), (std::array<char, 8>{'a', 'b', 0, 0, 0, 0, 0, 0})) << "old bytes cleared";
  // An embedded NUL ends the view, so only "x" is seen.
  t.Set(std::string_view("x\0yz", 4));
  EXPECT_EQ(t.View(), "x");
}

TEST_F(SettingsTest, ResetToDefaultsTakesTheDefaultsFileWhereTheRecordSaysSo) {
  // The defaults file holds a value for every key, but only the render system, the volumes, mouse
  // exclusivity and the switches come from it. Width stays 0 rather than the file's 105.
  PutDefaults();
  CRegistry r;
  r.kept_lines = {"-- keep me"};
  r.width = 640;
  r.device_name.Set("old");
  r.ResetToDefaults(lua_);
  // Fixed defaults.
  EXPECT_EQ(r.usable, 1);
  EXPECT_EQ(r.full_screen, 0);
  EXPECT_EQ(r.width, 0);
  EXPECT_EQ(r.height, 0);
  EXPECT_EQ(r.bit_per_pixel, 16);
  EXPECT_EQ(r.device_cnt, 0);
  EXPECT_EQ(r.mode_cnt, 0);
  EXPECT_EQ(r.sprite_mode, 2);
  EXPECT_EQ(r.texture_mode, 2);
  EXPECT_TRUE(r.guid_device.IsNull());
  EXPECT_TRUE(r.guid_driver.IsNull());
  EXPECT_EQ(r.device_name.View(), "");
  EXPECT_TRUE(r.dx9_device_id.IsNull());
  EXPECT_EQ(r.dx9_device_name.View(), "");
  EXPECT_EQ(r.sound_mode, 1);
  EXPECT_EQ(r.speaker_type, 0);
  EXPECT_EQ(r.digital_rate_type, 0);
  EXPECT_EQ(r.digital_bits_type, 0);
  EXPECT_EQ(r.provider_name.View(), "No Provider");
  // From the defaults file.
  EXPECT_EQ(r.render_system, 2);
  EXPECT_EQ(r.bgm_volume, 101);
  EXPECT_EQ(r.effect_volume, 102);
  EXPECT_EQ(r.mouse_exclusive, 103);
  // /bgm and /sound are switches 1 and 2 of the script's loop, giving 201 and 202. The other
  // switches follow as 203 to 223.
  EXPECT_EQ(r.bgm, 201);
  EXPECT_EQ(r.sound, 202);
  for (size_t i = 0; i < kSwitchCount; ++i) EXPECT_EQ(r.switches[i], 203 + static_cast<int>(i)) << i;
  // Untouched.
  EXPECT_EQ(r.kept_lines, std::vector<std::string>{"-- keep me"});
}

TEST_F(SettingsTest, ALibraryCallInTheDefaultsScriptMakesEveryDefaultZero) {
  // No standard library is open: `print` is nil, the run fails, and every
  // default read from the file becomes 0.
  PutDefaults(std::string(kDefaults) + "print(\"loaded\")\n");
  // A failed run turns every file-based default into 0, while the fixed defaults checked at the
  // end keep their values.
  CRegistry r;
  r.ResetToDefaults(lua_);
  EXPECT_EQ(r.render_system, 0);
  EXPECT_EQ(r.bgm_volume, 0);
  EXPECT_EQ(r.effect_volume, 0);
  EXPECT_EQ(r.mouse_exclusive, 0);
  EXPECT_EQ(r.bgm, 0);
  EXPECT_EQ(r.sound, 0);
  for (int v : r.switches) EXPECT_EQ(v, 0);
  EXPECT_EQ(r.bit_per_pixel, 16) << "fixed defaults stay";
  EXPECT_EQ(r.sprite_mode, 2);
}

// ---- Option scripts ----

TEST_F(SettingsTest, NoStandardLibraryIsOpen) {
  // Each line uses a library table or a base-library function. With no library open the name is
  // nil, the run fails, and the lookup yields 0.
  const char* calls[] = {"print(1)",
                         "x = string.format('%d', 1)",
                         "x = math.floor(1.5)",
                         "for k in pairs({}) do end",
                         "x = tostring(1)",
                         "x = type(1)",
                         "require('x')",
                         "x = io.open('f')",
                         "os.exit(1)",
                         "x = table.concat({})",
                         "setmetatable({}, {})",
                         "x = _G.WIDTH"};
  // The file is rewritten for each call; lookups read it afresh.
  for (const char* call : calls) {
    PutDefaults(std::string("OptionInfoList = { WIDTH = 5 }\n") + call + "\n");
    EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 0) << call;
  }
  // The language itself is there.
  PutDefaults(
      "local t = {}\n"
      "for i = 1, 10 do t[i] = i * 2 end\n"
      "local function sum(a) local s = 0 for i = 1, #a do s = s + a[i] end return s end\n"
      "OptionInfoList = { WIDTH = sum(t) + (1 < 2 and 1 or 0), NAME = \"a\" .. \"b\" }\n"
      "if OptionInfoList.WIDTH > 100 then OptionInfoList.WIDTH = -OptionInfoList.WIDTH end\n"
      "while false do end repeat until true\n");
  // The table holds 2 to 20, whose sum is 110. Adding 1 gives 111, which is over 100, so the value
  // is negated to -111.
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), -111);
}

// The HEIGHT lookup also runs the script, and is the third run, so the next WIDTH lookup sees 4.
TEST_F(SettingsTest, EveryLookupRunsTheScriptAgainInOneLastingState) {
  // Globals persist between runs: the counter grows by one per lookup.
  PutDefaults("runs = (runs or 0) + 1\nOptionInfoList = { WIDTH = runs }\n");
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 1);
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 2);
  EXPECT_EQ(lua_.GetDefaultOption("HEIGHT"), 0);
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 4);
  // And the file is read again each time.
  PutDefaults("OptionInfoList = { WIDTH = 77 }\n");
  // A new file replaces the old script; it no longer touches `runs` and sets 77.
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 77);
}

// A failed lookup leaves the output untouched, so n stays 42 and s stays "kept". Numeric strings
// are not turned into numbers, and numbers are not turned into text.
TEST_F(SettingsTest, ValuesOfTheWrongTypeAreMissing) {
  PutDefaults(
      "OptionInfoList = { WIDTH = \"1024\", HEIGHT = 768, NAME = 5, TEXT = \"x\", T = {}, B = true }\n"
      "CmdOnOffList = { [\"/fog\"] = \"1\" }\n");
  int n = 42;
  std::string s = "kept";
  EXPECT_FALSE(lua_.LookupNumber(kDefaultOptionScript, kOptionTable, "WIDTH", &n)) << "numeric string";
  EXPECT_FALSE(lua_.LookupNumber(kDefaultOptionScript, kOptionTable, "T", &n));
  EXPECT_FALSE(lua_.LookupNumber(kDefaultOptionScript, kOptionTable, "B", &n));
  EXPECT_FALSE(lua_.LookupNumber(kDefaultOptionScript, kOptionTable, "ABSENT", &n));
  EXPECT_FALSE(lua_.LookupNumber(kDefaultOptionScript, "NoSuchTable", "HEIGHT", &n));
  EXPECT_FALSE(lua_.LookupText(kDefaultOptionScript, kOptionTable, "NAME", &s)) << "number as text";
  EXPECT_EQ(n, 42);
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(lua_.LookupNumber(kDefaultOptionScript, kOptionTable, "HEIGHT", &n));
  EXPECT_EQ(n, 768);
  EXPECT_TRUE(lua_.LookupText(kDefaultOptionScript, kOptionTable, "TEXT", &s));
  EXPECT_EQ(s, "x");
  // The switch holds the string "1", which counts as missing, so the default is 0.
  EXPECT_EQ(lua_.GetDefaultSwitch("/fog"), 0);
  // A global of that name that is no table.
  PutDefaults("OptionInfoList = 5\n");
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 0);
}

// Numbers are truncated toward zero: 63.9 gives 63 and -7.9 gives -7. The out-of-range 1e10 and
// the NaN from 0/0 are expected as INT_MIN. The hex literal is read by Lua as 16.
TEST_F(SettingsTest, NumbersAreTruncatedTowardZero) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"63.9", 63},
               {"-0.5", 0},
               {"-7.9", -7},
               {"0.999", 0},
               {"2147483647", INT_MAX},
               {"-2147483648", INT_MIN},
               {"1e10", INT_MIN},
               {"0/0", INT_MIN},
               {"0x10", 16}};
  for (const Case& c : cases) {
    PutDefaults(std::string("OptionInfoList = { WIDTH = ") + c.value + " }\n");
    EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), c.want) << c.value;
  }
}

// LoadScript accepts only fixed script names. The case-changed name is refused even though files
// on disk are found whatever their case, as the next test shows.
TEST_F(SettingsTest, OnlyTheThreeScriptsLoad) {
  PutDefaults();
  Put("System\\LuaFiles514\\Other.lua", "OptionInfoList = { WIDTH = 1 }\n");
  EXPECT_TRUE(lua_.LoadScript(kDefaultOptionScript));
  EXPECT_FALSE(lua_.LoadScript("System\\LuaFiles514\\Other"));
  EXPECT_FALSE(lua_.LoadScript("system\\luafiles514\\optioninfo")) << "the names are fixed";
  int n;
  // A lookup through a refused script name fails as well.
  EXPECT_FALSE(lua_.LookupNumber("System\\LuaFiles514\\Other", kOptionTable, "WIDTH", &n));
}

// Only the file on disk has lower-case names; the lookup still finds it.
TEST_F(SettingsTest, FilesAreFoundWhateverTheirCase) {
  Put("system\\luafiles514\\optioninfo.lua", "OptionInfoList = { WIDTH = 9 }\n");
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 9);
}

// A ".lub" beside a ".lua" is preferred. A damaged ".lub", or a folder with that name, falls back
// to the ".lua".
TEST_F(SettingsTest, PrecompiledChunksComeFirstAndAreConverted) {
  Put("System\\LuaFiles514\\OptionInfo.lua", "OptionInfoList = { WIDTH = 1 }\n");
  Put("System\\LuaFiles514\\OptionInfo.lub", CompileTo32Bit("OptionInfoList = { WIDTH = 2 }\n"));
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 2);
  // A damaged ".lub" does not load; the ".lua" does.
  std::string damaged = CompileTo32Bit("OptionInfoList = { WIDTH = 2 }\n");
  // Cutting the chunk in half leaves it unloadable.
  damaged.resize(damaged.size() / 2);
  Put("System\\LuaFiles514\\OptionInfo.lub", damaged);
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 1);
  // A folder of that name is no file.
  std::filesystem::remove(dir_ / "System/LuaFiles514/OptionInfo.lub");
  std::filesystem::create_directories(dir_ / "System/LuaFiles514/OptionInfo.lub");
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 1);
}

// A leading line beginning with '#' is skipped for source and precompiled chunks alike.
TEST_F(SettingsTest, AFirstLineStartingWithHashIsSkipped) {
  PutDefaults("#!/usr/bin/lua this is no Lua\nOptionInfoList = { WIDTH = 3 }\n");
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 3);
  Put("System\\LuaFiles514\\OptionInfo.lub",
      "#!ignored\n" + CompileTo32Bit("OptionInfoList = { WIDTH = 4 }\n"));
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 4);
}

// The scripts loop without end, grow a string by doubling, allocate tables without end, and
// recurse without end. Each must end with a failed lookup (0) well inside the loose 20-second
// wall-clock bound.
TEST_F(SettingsTest, RunawayScriptsAreStopped) {
  const char* scripts[] = {
      "OptionInfoList = { WIDTH = 5 }\nwhile true do end\n",
      "OptionInfoList = { WIDTH = 5 }\nlocal s = 'x' while true do s = s .. s end\n",
      "OptionInfoList = { WIDTH = 5 }\nlocal t = {} local i = 0 while true do i = i + 1 t[i] = {} end\n",
      "OptionInfoList = { WIDTH = 5 }\nlocal function f() return f() + 1 end f()\n",
  };
  for (const char* script : scripts) {
    PutDefaults(script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 0) << script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << script;
  }
  // The state still serves well-behaved scripts afterwards.
  PutDefaults("OptionInfoList = { WIDTH = 6 }\n");
  EXPECT_EQ(lua_.GetDefaultOption("WIDTH"), 6);
}

// With no saved file, saved reads use the defaults file: WIDTH is 105, and /fog is switch 10, so
// 210. A key in neither file gives the caller's default.
TEST_F(SettingsTest, SavedReadsFallBackToTheDefaultsFile) {
  PutDefaults();
  EXPECT_EQ(lua_.GetSavedOption("WIDTH", -5), 105);
  EXPECT_EQ(lua_.GetSavedSwitch("/fog", -5), 210);
  EXPECT_EQ(lua_.GetSavedOption("ABSENT", -5), -5);
  // Neither file: the caller's default.
  std::filesystem::remove(dir_ / "System/LuaFiles514/OptionInfo.lua");
  // With neither file present, numbers give the caller's default and text gives "".
  EXPECT_EQ(lua_.GetSavedOption("WIDTH", -5), -5);
  EXPECT_EQ(lua_.GetSavedText("DX9DEVICENAME"), "");
}

// The earlier default lookup leaves an OptionInfoList holding HEIGHT 106 in the lasting state. The
// saved file only assigns WIDTH, so HEIGHT coming back as -1 shows the loader gives the saved run
// fresh, empty tables.
TEST_F(SettingsTest, TheSavedFileAssignsIntoTablesTheLoaderCreates) {
  PutDefaults();
  // Saved files do not create the tables; a table left by an earlier run
  // of the defaults file must not leak into them either.
  EXPECT_EQ(lua_.GetDefaultOption("HEIGHT"), 106);
  // The folder is spelled "SaveData" here and is still found; Put itself made the folder.
  Put("SaveData\\OptionInfo.lua", "OptionInfoList[\"WIDTH\"] = 800\r\nCmdOnOffList[\"/fog\"] = 1\r\n");
  EXPECT_EQ(lua_.GetSavedOption("WIDTH", -1), 800);
  EXPECT_EQ(lua_.GetSavedOption("HEIGHT", -1), -1);
  EXPECT_EQ(lua_.GetSavedSwitch("/fog", -1), 1);
  EXPECT_EQ(lua_.GetSavedSwitch("/aura", -1), -1);
}

// The saved ".lub" wins over the ".lua" on load (1280, not 800). Save rewrites only the ".lua" and
// leaves the ".lub" byte for byte as it was.
TEST_F(SettingsTest, SavedPrecompiledFileIsReadWhileTheSourceIsRewritten) {
  PutDefaults();
  MakeSaveFolder();
  Put("savedata\\OptionInfo.lua", "OptionInfoList[\"WIDTH\"] = 800\r\n");
  const std::string lub = CompileTo32Bit("OptionInfoList[\"WIDTH\"] = 1280\n");
  Put("savedata\\OptionInfo.lub", lub);
  CRegistry r;
  SettingsStore store = Store(r);
  store.Load();
  EXPECT_EQ(r.width, 1280);
  r.width = 1600;
  store.Save();
  EXPECT_NE(Get("savedata/OptionInfo.lua").find("OptionInfoList[\"WIDTH\"] = 1600\r\n"), std::string::npos);
  EXPECT_EQ(Get("savedata/OptionInfo.lub"), lub);
}

// The SetupMSG table exists before the message script runs, so the script only assigns into it.
TEST_F(SettingsTest, MessageTexts) {
  Put("System\\LuaFiles514\\MsgString.lua",
      "SetupMSG[\"ISOK\"] = \"Save the settings?\"\n"  // the loader made the table
      "SetupMSG.alreadyclient = \"The game is running.\"\n"
      "SetupMSG.Device = 7\n");
  const std::string& ok = lua_.GetMsgText("ISOK");
  EXPECT_EQ(ok, "Save the settings?");
  EXPECT_EQ(lua_.GetMsgText("alreadyclient"), "The game is running.");
  // GetMsgText returns a reference into one buffer, so every reference seen earlier now holds the
  // latest text.
  EXPECT_EQ(&lua_.GetMsgText("alreadyclient"), &ok) << "one buffer, overwritten by the next call";
  EXPECT_EQ(lua_.GetMsgText("Device"), "") << "a number is no text";
  EXPECT_EQ(lua_.GetMsgText("absent"), "");
  // Precompiled, in the 32-bit layout.
  Put("System\\LuaFiles514\\MsgString.lub", CompileTo32Bit("SetupMSG.ISOK = 'from the chunk'\n"));
  EXPECT_EQ(lua_.GetMsgText("ISOK"), "from the chunk");
  // With the whole System folder gone, every message text is "".
  std::filesystem::remove_all(dir_ / "System");
  EXPECT_EQ(lua_.GetMsgText("ISOK"), "");
}

// ---- The saved file ----

CRegistry& SampleRecord(CRegistry& r) {
  // Every value differs from the defaults file, and device_cnt is negative, to check signed
  // output.
  r.bgm_volume = 100;
  r.effect_volume = 90;
  r.mouse_exclusive = 1;
  r.full_screen = 1;
  r.width = 1920;
  r.height = 1080;
  r.bit_per_pixel = 32;
  r.device_cnt = -1;
  r.mode_cnt = 3;
  r.sprite_mode = 2;
  r.texture_mode = 1;
  r.render_system = 2;
  r.dx9_device_id = SampleGuid();
  r.dx9_device_name.Set("\\\\.\\DISPLAY1");
  // Switches at indexes divisible by 3 are 1: /bgm, /noshift, /notalkmsg, and so on every third
  // key, as kSampleSettings lists.
  for (size_t i = 0; i < kCmdOnOffKeys.size(); ++i) *r.SwitchField(kCmdOnOffKeys[i]) = i % 3 == 0 ? 1 : 0;
  return r;
}

// What a save writes for SampleRecord after the kept lines.
constexpr const char* kSampleSettings =
    "OptionInfoList[\"Bgm_Volume\"] = 100\r\n"
    "OptionInfoList[\"Effect_Volume\"] = 90\r\n"
    "OptionInfoList[\"MouseExclusive\"] = 1\r\n"
    "OptionInfoList[\"ISFULLSCREENMODE\"] = 1\r\n"
    "OptionInfoList[\"WIDTH\"] = 1920\r\n"
    "OptionInfoList[\"HEIGHT\"] = 1080\r\n"
    "OptionInfoList[\"BITPERPIXEL\"] = 32\r\n"
    "OptionInfoList[\"DEVICECNT\"] = -1\r\n"
    "OptionInfoList[\"MODECNT\"] = 3\r\n"
    "OptionInfoList[\"SPRITEMODE\"] = 2\r\n"
    "OptionInfoList[\"TEXTUREMODE\"] = 1\r\n"
    "OptionInfoList[\"RENDERSYSTEM\"] = 2\r\n"
    "OptionInfoList[\"DX9DEVICEID\"] = \"{6B29FC40-CA47-1067-B31D-00DD010662DA}\"\r\n"
    R"(OptionInfoList["DX9DEVICENAME"] = "\\\\.\\DISPLAY1")"
    "\r\n"
    "\r\n"
    "CmdOnOffList[\"/bgm\"] = 1\r\n"
    "CmdOnOffList[\"/sound\"] = 0\r\n"
    "CmdOnOffList[\"/notrade\"] = 0\r\n"
    "CmdOnOffList[\"/noshift\"] = 1\r\n"
    "CmdOnOffList[\"/noctrl\"] = 0\r\n"
    "CmdOnOffList[\"/skillfail\"] = 0\r\n"
    "CmdOnOffList[\"/notalkmsg\"] = 1\r\n"
    "CmdOnOffList[\"/notalkmsg2\"] = 0\r\n"
    "CmdOnOffList[\"/showname\"] = 0\r\n"
    "CmdOnOffList[\"/fog\"] = 1\r\n"
    "CmdOnOffList[\"/aura\"] = 0\r\n"
    "CmdOnOffList[\"/window\"] = 0\r\n"
    "CmdOnOffList[\"/miss\"] = 1\r\n"
    "CmdOnOffList[\"/effect\"] = 0\r\n"
    "CmdOnOffList[\"/shopping\"] = 0\r\n"
    "CmdOnOffList[\"/stateinfo\"] = 1\r\n"
    "CmdOnOffList[\"/loginout\"] = 0\r\n"
    "CmdOnOffList[\"/snap\"] = 0\r\n"
    "CmdOnOffList[\"/itemsnap\"] = 1\r\n"
    "CmdOnOffList[\"/camera\"] = 0\r\n"
    "CmdOnOffList[\"/hoai\"] = 0\r\n"
    "CmdOnOffList[\"/merai\"] = 1\r\n"
    "CmdOnOffList[\"/lightmap\"] = 0\r\n";

// WriteKeptLines replaces the file with the kept lines, each ended by CR LF. AppendSettings then
// adds the tool's own lines, which match SettingsText exactly.
TEST_F(SettingsTest, SavedFileBytes) {
  MakeSaveFolder();
  CRegistry r;
  SampleRecord(r);
  r.kept_lines = {"-- my settings", "OptionInfoList[\"Gamma\"] = 3"};
  SettingsStore store = Store(r);
  store.WriteKeptLines();
  EXPECT_EQ(Get("savedata/OptionInfo.lua"), "-- my settings\r\nOptionInfoList[\"Gamma\"] = 3\r\n");
  store.AppendSettings();
  EXPECT_EQ(Get("savedata/OptionInfo.lua"),
            std::string("-- my settings\r\nOptionInfoList[\"Gamma\"] = 3\r\n") + kSampleSettings);
  EXPECT_EQ(SettingsStore::SettingsText(r), kSampleSettings);
  // Writing leaves no ".tmp" file behind.
  EXPECT_FALSE(Exists("savedata/OptionInfo.lua.tmp"));
}

// Every line the tool writes names a key, so a save followed by a load keeps no lines of its own
// as kept lines.
TEST_F(SettingsTest, TheToolsOwnLinesReadBackAsWritten) {
  PutDefaults();
  MakeSaveFolder();
  CRegistry written;
  SampleRecord(written);
  Store(written).Save();

  CRegistry r;
  Store(r).Load();
  for (size_t i = 0; i < kOptionNumberCount; ++i) {
    EXPECT_EQ(*r.OptionField(kOptionInfoKeys[i]), *written.OptionField(kOptionInfoKeys[i]))
        << kOptionInfoKeys[i];
  }
  for (const char* key : kCmdOnOffKeys) EXPECT_EQ(*r.SwitchField(key), *written.SwitchField(key)) << key;
  EXPECT_EQ(r.dx9_device_id, SampleGuid());
  // The writer doubles backslashes and Lua reads them back as single ones, so the stored name
  // matches the original.
  EXPECT_EQ(r.dx9_device_name.View(), "\\\\.\\DISPLAY1") << "backslashes undoubled by Lua";
  EXPECT_TRUE(r.kept_lines.empty());
}

// With no saved file, the load takes its values from the defaults file, so the first save writes
// those values and no kept lines.
TEST_F(SettingsTest, FirstSaveWithoutSavedFile) {
  PutDefaults();
  MakeSaveFolder();
  CRegistry r;
  SettingsStore store = Store(r);
  store.Load();
  EXPECT_EQ(r.width, 105) << "saved reads fell back to the defaults file";
  EXPECT_EQ(r.switches[7], 210) << "/fog";
  EXPECT_TRUE(r.kept_lines.empty());
  store.Save();
  const std::string saved = Get("savedata/OptionInfo.lua");
  size_t lines = 0;
  for (size_t pos = 0; (pos = saved.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  // 14 option lines, one empty line between the two tables, and 23 switch lines.
  EXPECT_EQ(lines, 14u + 1u + 23u);
  EXPECT_TRUE(saved.ends_with("CmdOnOffList[\"/lightmap\"] = 223\r\n"));
  // Equal counts of CR and LF, both 38, mean every line break is CR LF, with no bare CR or LF.
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 38);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\r'), 38);
}

// A line is the tool's own when any key name appears anywhere in it, case-sensitively. Switch keys
// keep their slash, so "-- notalkmsg2" is foreign while "/fogger" is not.
TEST(KeptLineFilter, KeyNamesAnywhereCaseSensitive) {
  struct Case {
    const char* line;
    bool own;
  } cases[] = {
      {"OptionInfoList[\"WIDTH\"] = 1024", true},
      {"-- WIDTH tweaked by hand", true},
      {"xWIDTHx", true},
      {"-- width in lower case", false},
      {"CmdOnOffList[\"/fog\"] = 1", true},
      {"/fogger", true},
      {"fog without a slash", false},
      {"-- notalkmsg2", false},
      {"/notalkmsg2", true},
      {"Bgm_Volume", true},
      {"bgm_volume", false},
      {"OptionInfoList[\"Gamma\"] = 3", false},
      {"DX9DEVICENAME", true},
      {"RENDERSYSTEM", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NamesOptionKey(c.line), c.own) << c.line;
}

// Lines may end in CR LF or LF only, and the last may have no break. The empty line is dropped,
// but the spaces-only line is kept.
TEST_F(SettingsTest, ForeignLinesSurviveSavesInOrder) {
  PutDefaults();
  MakeSaveFolder();
  Put("savedata\\OptionInfo.lua",
      "-- a comment\r\n"
      "OptionInfoList[\"WIDTH\"] = 1024\r\n"
      "OptionInfoList[\"Gamma\"] = 3\r\n"
      "\r\n"
      "-- set WIDTH by hand\r\n"
      "CmdOnOffList[\"/fog\"] = 0\r\n"
      "-- last line, LF only\n"
      "   \r\n"
      "x = 1 -- no line break at the end");
  CRegistry r;
  SettingsStore store = Store(r);
  store.Load();
  EXPECT_EQ(r.kept_lines,
            (std::vector<std::string>{"-- a comment", "OptionInfoList[\"Gamma\"] = 3",
                                      "-- last line, LF only", "   ", "x = 1 -- no line break at the end"}));
  // The saved file's own values still load even though their lines are not kept.
  EXPECT_EQ(r.width, 1024);
  EXPECT_EQ(r.switches[7], 0) << "/fog";
  store.Save();
  const std::string first = Get("savedata/OptionInfo.lua");
  EXPECT_TRUE(
      first.starts_with("-- a comment\r\nOptionInfoList[\"Gamma\"] = 3\r\n-- last line, LF only\r\n   \r\n"
                        "x = 1 -- no line break at the end\r\nOptionInfoList[\"Bgm_Volume\"] = 101\r\n"))
      << first;
  // The comment line naming WIDTH counts as the tool's own, so it is dropped.
  EXPECT_EQ(first.find("by hand"), std::string::npos);

  // Load and save again: the file does not grow.
  CRegistry again;
  SettingsStore store2 = Store(again);
  store2.Load();
  store2.Save();
  EXPECT_EQ(Get("savedata/OptionInfo.lua"), first);
}

// A saved value that is not a number leaves the field as the registry step left it. Numbers are
// truncated toward zero.
TEST_F(SettingsTest, SavedValuesOfTheWrongKindKeepTheField) {
  PutDefaults();
  MakeSaveFolder();
  struct Case {
    const char* line;
    // A pointer to member picks which field each case checks.
    int CRegistry::*field;
    int want;
  } cases[] = {
      {"OptionInfoList[\"WIDTH\"] = \"1024\"", &CRegistry::width, 640},  // a string: ignored
      {"OptionInfoList[\"WIDTH\"] = 63.9", &CRegistry::width, 63},
      {"OptionInfoList[\"WIDTH\"] = -0.5", &CRegistry::width, 0},
      {"OptionInfoList[\"HEIGHT\"] = {}", &CRegistry::height, 480},
      {"OptionInfoList[\"HEIGHT\"] = true", &CRegistry::height, 480},
      {"CmdOnOffList[\"/bgm\"] = \"0\"", &CRegistry::bgm, 201},
      {"CmdOnOffList[\"/bgm\"] = 0", &CRegistry::bgm, 0},
      {"OptionInfoList[\"RENDERSYSTEM\"] = 1", &CRegistry::render_system, 1},
      {"OptionInfoList[\"Bgm_Volume\"] = 127.99", &CRegistry::bgm_volume, 127},
  };
  for (const Case& c : cases) {
    Put("savedata\\OptionInfo.lua", std::string(c.line) + "\r\n");
    CRegistry r;
    // After the reset, width and height are set to values no case writes, so a kept field shows as
    // 640 or 480.
    r.ResetToDefaults(lua_);
    r.width = 640;
    r.height = 480;
    Store(r).LoadSavedSettings();
    EXPECT_EQ(r.*c.field, c.want) << c.line;
  }
}

// Only when there is no saved file do saved reads fall back to the defaults file. Here one exists,
// so a key it lacks keeps the record's value: height stays 0, not 106.
TEST_F(SettingsTest, MissingSavedKeysKeepWhatTheRegistryStepLeft) {
  PutDefaults();
  MakeSaveFolder();
  Put("savedata\\OptionInfo.lua", "OptionInfoList[\"WIDTH\"] = 800\r\n");
  CRegistry r;
  Store(r).Load();
  EXPECT_EQ(r.width, 800);
  // The volume and /fog values come from the reset done by the registry step, not from the saved
  // file.
  EXPECT_EQ(r.height, 0) << "record default, not the defaults file's 106";
  EXPECT_EQ(r.bit_per_pixel, 16);
  EXPECT_EQ(r.sprite_mode, 2);
  EXPECT_EQ(r.bgm_volume, 101);
  EXPECT_EQ(r.switches[7], 210) << "/fog from the defaults";
}

// The identifier must be braced, in either case. A failed identifier or name is cleared to null or
// empty, not kept, unlike number fields. The name is cut to 31 characters.
TEST_F(SettingsTest, DeviceIdentifierAndNameFromTheSavedFile) {
  PutDefaults();
  MakeSaveFolder();
  struct Case {
    const char* id;
    const char* name;
    Guid want_id;
    const char* want_name;
  } cases[] = {
      {"\"{6B29FC40-CA47-1067-B31D-00DD010662DA}\"", R"("\\\\.\\DISPLAY1")", SampleGuid(), "\\\\.\\DISPLAY1"},
      {"\"{6b29fc40-ca47-1067-b31d-00dd010662da}\"", "\"A\"", SampleGuid(), "A"},
      {"\"6B29FC40-CA47-1067-B31D-00DD010662DA\"", "\"\"", Guid{}, ""},  // not braced
      {"\"junk\"", "\"0123456789012345678901234567890123456789\"", Guid{}, "0123456789012345678901234567890"},
      {"5", "5", Guid{}, ""},  // numbers are no texts
      {"nil", "nil", Guid{}, ""},
  };
  for (const Case& c : cases) {
    Put("savedata\\OptionInfo.lua", std::string("OptionInfoList[\"DX9DEVICEID\"] = ") + c.id +
                                        "\r\nOptionInfoList[\"DX9DEVICENAME\"] = " + c.name + "\r\n");
    CRegistry r;
    r.dx9_device_id = Guid{1};
    r.dx9_device_name.Set("before");
    Store(r).LoadSavedSettings();
    EXPECT_EQ(r.dx9_device_id, c.want_id) << c.id;
    EXPECT_EQ(r.dx9_device_name.View(), c.want_name) << c.name;
  }
}

// A saved file that fails while running keeps every field, even the WIDTH it assigned before
// failing. A saved file that does not compile is treated as missing.
TEST_F(SettingsTest, ASavedFileThatFailsKeepsEveryField) {
  PutDefaults();
  MakeSaveFolder();
  Put("savedata\\OptionInfo.lua", "OptionInfoList[\"WIDTH\"] = 800\r\nprint(1)\r\n");
  CRegistry r;
  Store(r).Load();
  EXPECT_EQ(r.width, 0);
  EXPECT_EQ(r.bgm_volume, 101);
  // A saved file that does not compile falls back to the defaults file.
  Put("savedata\\OptionInfo.lua", "OptionInfoList[\"WIDTH\"] = = 800\r\n");
  CRegistry r2;
  Store(r2).Load();
  EXPECT_EQ(r2.width, 105);
}

// Each failing file step is skipped without error: no save folder, a file in its place, or a
// folder where the option file belongs.
TEST_F(SettingsTest, FileStepsFailSilently) {
  PutDefaults();
  CRegistry r;
  SampleRecord(r);
  r.sound_mode = 1;
  r.kept_lines = {"-- line"};
  // No "savedata" folder: nothing is written.
  Store(r).Save();
  EXPECT_FALSE(Exists("savedata"));
  EXPECT_FALSE(Exists("SaveData"));
  // A file named "savedata".
  testing::WriteFile(dir_ / "savedata", Bytes("not a folder"));
  Store(r).Save();
  EXPECT_EQ(Get("savedata"), "not a folder");
  // A folder where the saved file belongs.
  std::filesystem::remove(dir_ / "savedata");
  std::filesystem::create_directories(dir_ / "savedata/OptionInfo.lua");
  Store(r).Save();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "savedata/OptionInfo.lua"));
  // The folder in the option file's place is not read, so no kept lines appear.
  CRegistry loaded;
  Store(loaded).Load();
  EXPECT_TRUE(loaded.kept_lines.empty());
  // The registry part of the save still happened.
  EXPECT_EQ(Value("SOUNDMODE")->AsDword(), 1u);
}

// The existing SAVEDATA/optioninfo.lua is read and rewritten in place; no lower-case folder is
// made beside it.
TEST_F(SettingsTest, SavedFileIsFoundWhateverTheFolderCase) {
  PutDefaults();
  std::filesystem::create_directories(dir_ / "SAVEDATA");
  Put("SAVEDATA\\optioninfo.lua", "-- kept\r\nOptionInfoList[\"WIDTH\"] = 640\r\n");
  CRegistry r;
  SettingsStore store = Store(r);
  store.Load();
  EXPECT_EQ(r.width, 640);
  store.Save();
  EXPECT_TRUE(Get("SAVEDATA/optioninfo.lua").starts_with("-- kept\r\nOptionInfoList[\"Bgm_Volume\"]"));
  EXPECT_FALSE(Exists("savedata"));
}

// ---- Registry values ----

TEST_F(SettingsTest, MissingSettingsKeyIsCreatedWithTheDefaults) {
  // A missing settings key makes LoadRegistry create the marker key and the settings key under the
  // local-machine root only. It then writes the eight defaults at fixed sizes: a 40-byte name,
  // 16-byte GUIDs, DWORDs low byte first, and a 16-byte provider name.
  PutDefaults();
  CRegistry r;
  Store(r).LoadRegistry();
  EXPECT_TRUE(registry_.KeyExists(RegRoot::kLocalMachine, kMarkerKey));
  EXPECT_TRUE(registry_.KeyExists(RegRoot::kLocalMachine, kSettingsKey));
  EXPECT_FALSE(registry_.KeyExists(RegRoot::kCurrentUser, kSettingsKey));

  struct Want {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  } wants[] = {
      {"DEVICENAME", platform::kRegSz, std::vector<uint8_t>(40, 0)},
      {"GUIDDEVICE", platform::kRegBinary, std::vector<uint8_t>(16, 0)},
      {"GUIDDRIVER", platform::kRegBinary, std::vector<uint8_t>(16, 0)},
      {"SOUNDMODE", platform::kRegDword, {1, 0, 0, 0}},
      {"SPEAKERTYPE", platform::kRegDword, {0, 0, 0, 0}},
      {"DIGITALRATETYPE", platform::kRegDword, {0, 0, 0, 0}},
      {"DIGITALBITSTYPE", platform::kRegDword, {0, 0, 0, 0}},
      {"PROVIDERNAME", platform::kRegSz, Bytes(std::string_view("No Provider\0\0\0\0\0", 16))},
  };
  for (const Want& w : wants) {
    const auto v = Value(w.name);
    ASSERT_TRUE(v.has_value()) << w.name;
    EXPECT_EQ(v->type, w.type) << w.name;
    EXPECT_EQ(v->data, w.data) << w.name;
  }
  // The marker key stays empty.
  EXPECT_FALSE(registry_.GetValue(RegRoot::kLocalMachine, kMarkerKey, "DEVICENAME").has_value());
}

TEST_F(SettingsTest, RegistryValuesHaveTheirFixedSizes) {
  // Captures the exact bytes written. The map comparison below also proves that SaveRegistry
  // writes these eight values and no others.
  RecordingRegistry reg;
  CRegistry r;
  r.ResetToDefaults(lua_);
  r.device_name.Set("Primary 3D device");
  r.guid_device = SampleGuid();
  // The wanted bytes below trace this GUID: 0x01020304 becomes 4 3 2 1, 0x0506 becomes 6 5, 0x0708
  // becomes 8 7, and the last eight stay in order.
  r.guid_driver = Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  r.sound_mode = 0;
  r.speaker_type = 7;  // written as the record holds it
  SettingsStore(r, lua_, reg).SaveRegistry();

  std::vector<uint8_t> name(40, 0);
  std::string("Primary 3D device").copy(reinterpret_cast<char*>(name.data()), 40);
  std::vector<uint8_t> provider(16, 0);
  std::string("No Provider").copy(reinterpret_cast<char*>(provider.data()), 16);
  const auto device = SampleGuid().ToBytes();
  const std::map<std::string, RegValue> want = {
      {std::string(kSettingsKey) + "|DEVICENAME", RegValue{platform::kRegSz, name}},
      {std::string(kSettingsKey) + "|GUIDDEVICE", RegValue::Binary({device.begin(), device.end()})},
      {std::string(kSettingsKey) + "|GUIDDRIVER",
       RegValue::Binary({4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16})},
      {std::string(kSettingsKey) + "|SOUNDMODE", RegValue::Dword(0)},
      {std::string(kSettingsKey) + "|SPEAKERTYPE", RegValue::Dword(7)},
      {std::string(kSettingsKey) + "|DIGITALRATETYPE", RegValue::Dword(0)},
      {std::string(kSettingsKey) + "|DIGITALBITSTYPE", RegValue::Dword(0)},
      {std::string(kSettingsKey) + "|PROVIDERNAME", RegValue{platform::kRegSz, provider}},
  };
  EXPECT_EQ(reg.values, want);
}

// The device name is cut to 39 characters. SPEAKERTYPE and PROVIDERNAME are changed outside the
// store afterwards, yet still load as their defaults.
TEST_F(SettingsTest, RegistryValuesRoundTrip) {
  PutDefaults();
  CRegistry written;
  written.ResetToDefaults(lua_);
  written.device_name.Set("0123456789012345678901234567890123456789xyz");  // cut to 39
  written.guid_device = SampleGuid();
  written.guid_driver = Guid{7, 8, 9, {1, 2, 3, 4, 5, 6, 7, 8}};
  written.sound_mode = 0;
  Store(written).SaveRegistry();
  // Values that are never read back.
  registry_.SetDword(RegRoot::kLocalMachine, kSettingsKey, "SPEAKERTYPE", 5);
  registry_.SetString(RegRoot::kLocalMachine, kSettingsKey, "PROVIDERNAME", "Other");
  const auto stored = Value("DEVICENAME");
  ASSERT_TRUE(stored.has_value());
  // DEVICENAME stays the whole 40-byte field after later writes to other values of the key.
  EXPECT_EQ(stored->data.size(), 40u) << "the whole field, through later writes of the key";

  CRegistry r;
  r.device_name.Set("junk");
  Store(r).LoadRegistry();
  EXPECT_EQ(r.device_name.View(), "012345678901234567890123456789012345678");
  EXPECT_EQ(r.guid_device, SampleGuid());
  EXPECT_EQ(r.guid_driver, written.guid_driver);
  EXPECT_EQ(r.sound_mode, 0);
  EXPECT_EQ(r.speaker_type, 0);
  EXPECT_EQ(r.provider_name.View(), "No Provider");
  // LoadRegistry resets the record from the defaults before reading, so "junk" and the old volumes
  // are gone.
  EXPECT_EQ(r.bgm_volume, 101) << "the record was reset first";
}

// A value of the wrong type or size is ignored and the field keeps its default. A 40-character
// string leaves no room for the terminator in the 40-byte field.
TEST_F(SettingsTest, UnreadableRegistryValuesKeepTheirDefaults) {
  PutDefaults();
  struct Case {
    const char* name;
    RegValue value;
  } cases[] = {
      {"DEVICENAME",
       RegValue::String("0123456789012345678901234567890123456789")},  // 40: no room for the end
      {"DEVICENAME", RegValue::Dword(65)},
      {"GUIDDEVICE", RegValue::Binary(std::vector<uint8_t>(15, 1))},
      {"GUIDDEVICE", RegValue::Binary(std::vector<uint8_t>(17, 1))},
      {"GUIDDRIVER", RegValue::String("{6B29FC40-CA47-1067-B31D-00DD010662DA}")},
      {"SOUNDMODE", RegValue::String("0")},
      {"SOUNDMODE", RegValue::Binary({0, 0})},
  };
  for (const Case& c : cases) {
    // Each case gets its own registry folder, numbered by the case's index, so no value from one
    // case reaches the next.
    FileRegistry reg(dir_ / ("reg-" + std::to_string(&c - cases)));
    reg.CreateKey(RegRoot::kLocalMachine, kSettingsKey);
    reg.SetValue(RegRoot::kLocalMachine, kSettingsKey, c.name, c.value);
    CRegistry r;
    SettingsStore(r, lua_, reg).LoadRegistry();
    EXPECT_EQ(r.device_name.View(), "") << c.name;
    EXPECT_TRUE(r.guid_device.IsNull()) << c.name;
    EXPECT_TRUE(r.guid_driver.IsNull()) << c.name;
    EXPECT_EQ(r.sound_mode, 1) << c.name;
    // The key existed: nothing was written.
    EXPECT_FALSE(reg.GetValue(RegRoot::kLocalMachine, kSettingsKey, "PROVIDERNAME").has_value()) << c.name;
  }
  // A value of 39 characters fits.
  registry_.SetString(RegRoot::kLocalMachine, kSettingsKey, "DEVICENAME", std::string(39, 'd'));
  CRegistry r;
  Store(r).LoadRegistry();
  EXPECT_EQ(r.device_name.View(), std::string(39, 'd'));
}

// The marker key is created even when the settings key already exists. An existing key is only
// read, never filled with defaults.
TEST_F(SettingsTest, MarkerKeyIsCreatedAtEveryStart) {
  PutDefaults();
  registry_.SetDword(RegRoot::kLocalMachine, kSettingsKey, "SOUNDMODE", 0);
  CRegistry r;
  Store(r).LoadRegistry();
  EXPECT_TRUE(registry_.KeyExists(RegRoot::kLocalMachine, kMarkerKey));
  EXPECT_EQ(r.sound_mode, 0);
  EXPECT_FALSE(Value("DEVICENAME").has_value()) << "an existing key is only read";
}

// When every key and value is refused, Load and Save go on without error: no value is recorded,
// the record keeps its default sound mode, and the option file is still written.
TEST_F(SettingsTest, RegistryRefusalIsSilent) {
  PutDefaults();
  MakeSaveFolder();
  RecordingRegistry reg;
  reg.refuse_keys = true;
  CRegistry r;
  SettingsStore store(r, lua_, reg);
  store.Load();
  store.Save();
  EXPECT_TRUE(reg.values.empty());
  EXPECT_EQ(r.sound_mode, 1);
  EXPECT_TRUE(Exists("savedata/OptionInfo.lua")) << "the file steps do not depend on the registry";
}

}  // namespace
}  // namespace tessaril::setup
