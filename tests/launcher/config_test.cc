// The configuration record, the registry value, the script start-up order
// and the string-table preload.
#include "launcher/script/launcher_config.h"

#include <filesystem>

#include "launcher/script/lua_host.h"
#include "launcher_test_util.h"
#include "patch/patch_engine.h"

namespace tessaril::launcher {
namespace {

using platform::RegRoot;

TEST(NormalizeAddress, AddsSchemeAndSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"patch.example.com/tessaril", "http://patch.example.com/tessaril/"},
      {"https://patch.example.com/live/", "https://patch.example.com/live//"},
      {"http://host", "http://host/"},
      {"mirror/http://host", "mirror/http://host/"},  // "http://" anywhere counts
      {"HTTP://host", "http://HTTP://host/"},         // the test is case-sensitive
      {"", "http:///"},
  };
  // The structured binding copies each pair of pointers, and streaming `in` names the failing
  // input in the message.
  for (auto [in, out] : cases) EXPECT_EQ(NormalizeAddress(in), out) << in;
}

class ConfigTest : public testing::ClientFolderTest {
 protected:
  // The base SetUp runs first, and an ASSERT that fails here ends the test before its body runs,
  // so no test works with a host that did not open.
  void SetUp() override {
    ClientFolderTest::SetUp();
    ASSERT_TRUE(host_.Open());
  }

  // Common and Local scripts; Local records the calls it gets.
  void PutScripts(const std::string& local_globals) {
    // Each Common function appends its own call to the one global g_calls, so a test reads both
    // which calls the start-up made and their order from a single string.
    Put("Corvane/LuaFiles514/Common/Common.lua", R"(
      g_calls = ''
      function SetServerType(t) g_calls = g_calls .. 'SetServerType(' .. t .. ');' end
      function SetGameExecuteArg(a) g_calls = g_calls .. 'SetGameExecuteArg(' .. a .. ');' end
      function AddGameExecuteArgForWeb(a) g_calls = g_calls .. 'AddGameExecuteArgForWeb(' .. a .. ');' end
    )");
    // Local.lua holds exactly the caller's text, so passing "" gives a Local script that sets no
    // globals at all.
    Put("Corvane/LuaFiles514/Local/Local.lua", local_globals);
  }

  bool Startup(const std::string& args = "") {
    // The lambda counts how often the start-up calls back after reading the configuration; the
    // tests expect 1 on success and 0 when a required script fails.
    return RunScriptStartup(host_, args, dir_.path(), registry_, engine_, &config_, [&] { ++after_config_; });
  }

  CLuaHost host_;
  testing::TempDir reg_dir_;
  // Members are built in declaration order, so reg_dir_ already exists when registry_ takes its
  // path.
  platform::FileRegistry registry_{reg_dir_.path()};
  // The English catalog supplies the fallback texts that the string-table tests compare against,
  // such as "Remaining Time" for id 12.
  patch::CPatchEngine engine_{patch::UiLanguage::kEnglishUS};
  LauncherConfig config_;
  int after_config_ = 0;
};

// Sets every global the record reads, and leaves schemes off some addresses so the test can see
// which fields get normalised.
const char* kFullLocal = R"(
  g_nation_type = 1
  g_server_type = 3
  g_use_protocol = 1
  g_inf_file_name = 'Tessaril.inf'
  g_dpk_file_name = 'data.dpk'
  g_patch_allow_name = 'allow.txt'
  g_patch_list_name = 'patch.lst'
  g_web_address = 'patch.example.com/web'
  g_http_address = 'https://cdn.example.com/files/'
  g_ftp_address = 'ftp.example.com'
  g_ftp_port = 2121
  g_ftp_path = '/patch'
  g_patch_up_name = 'Tessaril.new'
  g_full_address = 'https://cdn.example.com/full.txt'
  g_ftp_user = 'patcher'
  g_ftp_password = 's3cret'
  g_reg_path = 'GamePath'
)";

TEST_F(ConfigTest, ReadsEveryGlobalAndNormalisesAddresses) {
  PutScripts(kFullLocal);
  ASSERT_TRUE(Startup());
  EXPECT_EQ(config_.g_nation_type, 1);
  // Common calls SetServerType(0) during start-up, yet the record holds Local's 3.
  EXPECT_EQ(config_.g_server_type, 3) << "read from Local after being reset";
  EXPECT_EQ(config_.g_use_protocol, 1);
  EXPECT_EQ(config_.g_inf_file_name, "Tessaril.inf");
  EXPECT_EQ(config_.g_dpk_file_name, "data.dpk");
  EXPECT_EQ(config_.g_patch_allow_name, "allow.txt");
  EXPECT_EQ(config_.g_patch_list_name, "patch.lst");
  EXPECT_EQ(config_.g_web_address, "http://patch.example.com/web/");
  EXPECT_EQ(config_.g_http_address, "https://cdn.example.com/files//");
  EXPECT_EQ(config_.g_ftp_address, "ftp.example.com");
  EXPECT_EQ(config_.g_ftp_port, 2121);
  EXPECT_EQ(config_.g_ftp_path, "/patch");
  EXPECT_EQ(config_.g_patch_up_name, "Tessaril.new");
  EXPECT_EQ(config_.g_full_address, "https://cdn.example.com/full.txt");
  EXPECT_EQ(config_.g_ftp_user, "patcher");
  EXPECT_EQ(config_.g_ftp_password, "s3cret");
  EXPECT_EQ(after_config_, 1);
  EXPECT_EQ(host_.GetGlobalString("g_calls"), "SetServerType(0);") << "no arguments, no web calls";
  EXPECT_TRUE(boxes_.Shown().empty());
}

TEST_F(ConfigTest, MissingGlobalsGiveEmptyTextAndMinusOne) {
  PutScripts("");
  ASSERT_TRUE(Startup());
  // A missing integer global reads as -1 and a missing string as empty. The web address is
  // normalised even when empty.
  EXPECT_EQ(config_.g_nation_type, -1);
  EXPECT_EQ(config_.g_ftp_port, -1);
  EXPECT_EQ(config_.g_dpk_file_name, "");
  EXPECT_EQ(config_.g_ftp_user, "");
  EXPECT_EQ(config_.g_ftp_password, "");
  EXPECT_EQ(config_.g_web_address, "http:///");
}

TEST_F(ConfigTest, RegistryValueNamesTheLauncherFolder) {
  PutScripts(kFullLocal);
  ASSERT_TRUE(Startup());
  auto value = registry_.GetValue(RegRoot::kCurrentUser, kLauncherRegistryKey, "GamePath");
  ASSERT_TRUE(value);
  // The value named by g_reg_path holds the client folder with a trailing slash.
  EXPECT_EQ(value->AsString(), dir_.path() + "/");
}

TEST_F(ConfigTest, EmptyRegistryValueNameWritesNothing) {
  PutScripts("g_reg_path = ''");
  ASSERT_TRUE(Startup());
  // The launcher key is still created; only the value is skipped.
  EXPECT_TRUE(registry_.KeyExists(RegRoot::kCurrentUser, kLauncherRegistryKey));
  EXPECT_FALSE(registry_.GetValue(RegRoot::kCurrentUser, kLauncherRegistryKey, ""));
}

// "2tes2" is passed only when the region is 0 and the arguments contain "NonPayTes" in exactly
// that case. Any non-empty argument string goes whole to AddGameExecuteArgForWeb.
TEST_F(ConfigTest, LaunchArgumentsReachTheScripts) {
  struct Case {
    const char* what;
    const char* nation;
    const char* args;
    const char* calls;
  } cases[] = {
      {"nation 0 and NonPayTes", "g_nation_type = 0", "x NonPayTes y",
       "SetServerType(0);SetGameExecuteArg(2tes2);AddGameExecuteArgForWeb(x NonPayTes y);"},
      {"the marker is case-sensitive", "g_nation_type = 0", "nonpaytes",
       "SetServerType(0);AddGameExecuteArgForWeb(nonpaytes);"},
      {"another region", "g_nation_type = 1", "NonPayTes",
       "SetServerType(0);AddGameExecuteArgForWeb(NonPayTes);"},
      {"region missing gives -1", "", "NonPayTes", "SetServerType(0);AddGameExecuteArgForWeb(NonPayTes);"},
      {"no arguments", "g_nation_type = 0", "", "SetServerType(0);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The host is opened again before each case, as the other tests do before a second start-up.
    ASSERT_TRUE(host_.Open());
    PutScripts(c.nation);
    ASSERT_TRUE(Startup(c.args));
    EXPECT_EQ(host_.GetGlobalString("g_calls"), c.calls);
  }
}

TEST_F(ConfigTest, RequiredScriptsStopTheStartup) {
  PutScripts(kFullLocal);
  // Replacing Common after PutScripts leaves a valid Local, so the failure can only come from
  // Common.
  Put("Corvane/LuaFiles514/Common/Common.lua", "this is not lua");
  EXPECT_FALSE(Startup());
  EXPECT_EQ(after_config_, 0);
  ASSERT_EQ(boxes_.Shown().size(), 1u);
  // One box is shown, captioned with the script's name.
  EXPECT_EQ(boxes_.Shown()[0].caption, kCommonScript);

  ASSERT_TRUE(host_.Open());
  PutScripts(kFullLocal);
  // A missing Local fails the start-up just as a broken Common does.
  std::filesystem::remove(Path("Corvane/LuaFiles514/Local/Local.lua"));
  EXPECT_FALSE(Startup());
  EXPECT_EQ(after_config_, 0);
}

TEST_F(ConfigTest, StringTablesPreloadMessagesSixToThirtyThree) {
  PutScripts(kFullLocal);
  // ReqStringTable records every id it is asked for. Id 12 returns nil, and id 13 returns a number
  // instead of a string.
  Put("Corvane/LuaFiles514/Common/Stringtable_F.lua", R"(
    g_asked = ''
    function ReqStringTable(id)
      g_asked = g_asked .. id .. ','
      if id == 12 then return nil end
      if id == 13 then return 1313 end
      return 'script text ' .. id
    end
  )");
  Put("Corvane/LuaFiles514/Local/Stringtable.lua", "g_local_table = 1");
  ASSERT_TRUE(Startup());
  std::string asked;
  // Ids 6 to 33 inclusive make 28 requests, so the expected string is "6,7,...,33,".
  for (int id = 6; id <= 33; ++id) asked += std::to_string(id) + ",";
  EXPECT_EQ(host_.GetGlobalString("g_asked"), asked) << "34 and 35 are never asked for";
  EXPECT_EQ(engine_.GetMsg(17), "script text 17");
  // The number 1313 is stored as its decimal text.
  EXPECT_EQ(engine_.GetMsg(13), "1313");
  EXPECT_EQ(engine_.GetMsg(12), "Remaining Time") << "no script text: the catalog's";
  EXPECT_EQ(engine_.GetMsg(34).substr(0, 8), "Over 20%");
}

TEST_F(ConfigTest, StringTablesAreOptional) {
  PutScripts(kFullLocal);
  Put("Corvane/LuaFiles514/Common/Stringtable_F.lua", "function ReqStringTable(id) return 'x' end");
  // Without the local table nothing is asked.
  ASSERT_TRUE(Startup());
  EXPECT_EQ(engine_.GetMsg(17), "Failed to connect to patch server.");
  // With the local table but no function, every id shows its own box.
  ASSERT_TRUE(host_.Open());
  Put("Corvane/LuaFiles514/Common/Stringtable_F.lua", "g_x = 1");
  Put("Corvane/LuaFiles514/Local/Stringtable.lua", "g_y = 1");
  // Clearing the boxes first makes the count cover only the second start-up: 28 boxes, one per id
  // from 6 to 33.
  boxes_.Clear();
  ASSERT_TRUE(Startup());
  EXPECT_EQ(boxes_.Shown().size(), 28u);
}

}  // namespace
}  // namespace tessaril::launcher
