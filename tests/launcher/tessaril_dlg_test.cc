// The main window's logic with a recording front-end, and the launcher
// program itself started as a process in a client folder.
#include "launcher/ui/tessaril_dlg.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "launcher/ui/console_frontend.h"
#include "launcher_test_util.h"
#include "platform/process.h"
#include "publish/publish.h"
#include "support/pak_test_util.h"
#include "support/servers.h"

namespace tessaril::launcher {
namespace {

// A recording front-end: window calls go to a RecordingWindow, and the dialog's loop is a
// TaskLoopUiThread. Each ending quits with its own status (7 when the patch run ends, 2 when
// start-up fails, the given result for EndDialog), so tests can tell from the loop's return which
// path ended it.
class FakeFrontend : public DialogFrontend {
 public:
  platform::UiThread& Ui() override { return ui; }
  bool BuildWindow(CLuaHost&, const LauncherConfig&) override {
    window.calls.push_back("BuildWindow");
    // build_ok lets a test make the window build fail.
    return build_ok;
  }
  int RunModalLoop() override { return ui.Run(); }
  void OnPatchRunEnded(bool) override {
    // The quit is queued on the loop rather than done inline.
    ui.Post([this] { ui.Quit(7); });
  }
  void OnInitFailed() override { ui.Post([this] { ui.Quit(2); }); }

  void CreateButton(const ButtonInfo& info) override { window.CreateButton(info); }
  void EnableButton(int32_t id, bool enable) override { window.EnableButton(id, enable); }
  void AddText(const TextInfo& info) override { window.AddText(info); }
  void Minimize() override { window.Minimize(); }
  void EndDialog(int result) override {
    window.EndDialog(result);
    ui.Quit(result);
  }
  // Status text and progress are ignored here.
  void SetText(const std::string&) override {}
  void SetPos(float) override {}

  platform::TaskLoopUiThread ui;
  testing::RecordingWindow window;
  bool build_ok = true;
};

// Minimal Common.lua. Log appends each call to g_log with a ';', so tests compare the call order.
// The buttons and texts call back into the host through the C_ functions, and the start button has
// id -1.
const char* kCommon = R"(
  MainFrameInfo = { w = 640, h = 480, SkinName = 'skin.bmp' }
  g_log = ''
  function Log(s) g_log = g_log .. s .. ';' end
  function SetServerType(t) end
  function AddGameExecuteArgForWeb(a) Log('web ' .. a) end
  function CreateButtons() C_CreateButton(-1, 0, 0, 10, 10, 0, 'start', 'b.bmp', 0) end
  function CreateTextInfos() C_AddTextList(1, 2, 'hello', 'Verdana', 9, 0, 0, 0) end
  function ExecuteGame() Log('ExecuteGame') end
  function ExecuteButton(id) Log('ExecuteButton ' .. id) end
  function EnableGameStartButtons(f) Log('Enable ' .. f); C_EnableButton(-1, f) end
)";

class DialogTest : public testing::ClientFolderTest {
 protected:
  // The XDG data and config folders point into a temporary folder, so the desktop entry written by
  // the protocol registration lands there.
  void SetUp() override {
    ClientFolderTest::SetUp();
    ::setenv("XDG_DATA_HOME", (xdg_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (xdg_ / "config").c_str(), 1);
    Put("Corvane/LuaFiles514/Common/Common.lua", kCommon);
    Put("Corvane/LuaFiles514/Local/Local.lua", "g_nation_type = 0\ng_reg_path = 'Path'");
  }

  // Initialises and waits until the patch worker has ended.
  bool Init(CTessarilDlg& dlg) {
    if (!dlg.OnInitDialog()) return false;
    EXPECT_EQ(frontend_.ui.Run(), 7);
    return true;
  }

  testing::TempDir xdg_;
  testing::TempDir reg_dir_;
  // A registry kept as files in a temporary folder, so each test starts empty.
  platform::FileRegistry registry_{reg_dir_.path()};
  patch::CPatchEngine engine_{patch::UiLanguage::kEnglishUS};
  FakeFrontend frontend_;
};

TEST_F(DialogTest, InitialisationRunsTheScriptsAndStartsTheWorker) {
  CTessarilDlg dlg(frontend_, engine_, registry_, "", dir_.path());
  // DoModal runs the same loop and ends with 7 once the worker's run ends.
  EXPECT_EQ(dlg.DoModal(), 7) << "the loop ran until the worker's run ended";
  EXPECT_TRUE(dlg.Initialized());
  // The window is built first, then the script's CreateButtons and CreateTextInfos run in that
  // order.
  EXPECT_EQ(frontend_.window.calls,
            (std::vector<std::string>{"BuildWindow", "CreateButton -1", "AddText hello"}));
  // With no stove switch, the ZEVOD-EDO protocol is registered both as a registry key and as a
  // .desktop file.
  EXPECT_TRUE(registry_.KeyExists(platform::RegRoot::kClassesRoot, "ZEVOD-EDO\\shell\\open\\command"));
  EXPECT_TRUE(std::filesystem::exists(xdg_ / "data/applications/tessaril-zevod-edo.desktop"));
}

TEST_F(DialogTest, StoveSwitchesSkipTheProtocolRegistration) {
  for (const char* args : {"/stove_live", "x /stove_sandbox y"}) {
    // A fresh registry per case, named by the switch text's second character: "/stove_live" gives
    // ".../rs" and "x /stove_sandbox y" gives ".../r ". A key left by one case therefore cannot
    // mask the other.
    platform::FileRegistry registry((reg_dir_ / "r") + std::to_string(args[1]));
    CTessarilDlg dlg(frontend_, engine_, registry, args, dir_.path());
    ASSERT_TRUE(Init(dlg));
    EXPECT_FALSE(registry.KeyExists(platform::RegRoot::kClassesRoot, "ZEVOD-EDO")) << args;
  }
}

TEST_F(DialogTest, FailedStartupStopsBeforeTheWindowAndTheRun) {
  // Without Local.lua, start-up fails before the window is built, and the loop ends with 2.
  std::filesystem::remove(Path("Corvane/LuaFiles514/Local/Local.lua"));
  CTessarilDlg dlg(frontend_, engine_, registry_, "", dir_.path());
  EXPECT_EQ(dlg.DoModal(), 2);
  EXPECT_FALSE(dlg.Initialized());
  EXPECT_TRUE(frontend_.window.calls.empty()) << "no window parts, buttons or texts";

  // Scripts now load but the window build fails. Init returns false, and nothing follows
  // BuildWindow.
  frontend_.build_ok = false;
  Put("Corvane/LuaFiles514/Local/Local.lua", "g_nation_type = 0");
  CTessarilDlg again(frontend_, engine_, registry_, "", dir_.path());
  EXPECT_FALSE(Init(again));
  EXPECT_EQ(frontend_.window.calls, std::vector<std::string>{"BuildWindow"});
}

TEST_F(DialogTest, ButtonClicksCallTheScripts) {
  CTessarilDlg dlg(frontend_, engine_, registry_, "", dir_.path());
  ASSERT_TRUE(Init(dlg));
  // Id -1 reaches ExecuteGame; any other id, 0 included, reaches ExecuteButton with that id.
  dlg.OnButtonClick(-1);
  dlg.OnButtonClick(3);
  dlg.OnButtonClick(0);
  EXPECT_EQ(dlg.Host().GetGlobalString("g_log"), "ExecuteGame;ExecuteButton 3;ExecuteButton 0;");
}

TEST_F(DialogTest, CompletedRunStartsTheGameOnlyWhenArgumentsWereGiven) {
  {
    CTessarilDlg dlg(frontend_, engine_, registry_, "", dir_.path());
    ASSERT_TRUE(Init(dlg));
    // With no launch arguments, completion only enables the start button through the script.
    dlg.OnPatchComplete();
    EXPECT_EQ(dlg.Host().GetGlobalString("g_log"), "Enable 1;");
    EXPECT_EQ(frontend_.window.calls.back(), "EnableButton -1 1");
  }
  // With arguments, completion passes them to AddGameExecuteArgForWeb and starts the game, and
  // enables nothing.
  CTessarilDlg dlg(frontend_, engine_, registry_, "from web", dir_.path());
  ASSERT_TRUE(Init(dlg));
  dlg.OnPatchComplete();
  EXPECT_EQ(dlg.Host().GetGlobalString("g_log"), "web from web;ExecuteGame;");
}

TEST_F(DialogTest, EngineReachesTheWindowThroughItsHooks) {
  CTessarilDlg dlg(frontend_, engine_, registry_, "", dir_.path());
  ASSERT_TRUE(Init(dlg));
  // The completion handling runs on the UI thread while the caller waits.
  std::thread worker([&] {
    engine_.NotifyPatchComplete();
    // Queued after NotifyPatchComplete has returned, so the loop quits only after the completion
    // handling has run.
    frontend_.ui.Post([&] { frontend_.ui.Quit(0); });
  });
  frontend_.ui.Run();
  worker.join();
  EXPECT_EQ(dlg.Host().GetGlobalString("g_log"), "Enable 1;");
}

// ---- The program ----

class LauncherProgramTest : public testing::ClientFolderTest {
 protected:
  // Copies the launcher into the client folder and runs it there without a
  // window; returns its exit status and output.
  int RunLauncher(const std::vector<std::string>& args, std::string* output) {
    // Overwrites because some tests run the launcher several times in one folder.
    std::filesystem::copy_file(TESSARIL_LAUNCHER, Path("Tessaril"),
                               std::filesystem::copy_options::overwrite_existing);
    // Started from "/", so the launcher must find its scripts from its own path.
    // TESSARIL_HEADLESS, the registry folder and the XDG folders are all set in the command.
    std::string cmd = "cd / && TESSARIL_HEADLESS=1 TESSARIL_REGISTRY_DIR='" + (xdg_ / "reg") +
                      "' XDG_DATA_HOME='" + (xdg_ / "data") + "' XDG_CONFIG_HOME='" + (xdg_ / "config") +
                      "' XDG_RUNTIME_DIR='" + xdg_.path() + "' '" + Path("Tessaril") + "'";
    // Each argument is quoted by platform::QuoteArgument, so it reaches the launcher as one word.
    for (const auto& a : args) cmd += " " + platform::QuoteArgument(a, true);  // no quotes inside
    // Merges stderr into the output that is read.
    cmd += " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    const int status = ::pclose(p);
    // -1 when the launcher did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  testing::TempDir xdg_;
};

TEST_F(LauncherProgramTest, RunsTheStartupInItsOwnFolder) {
  Put("Corvane/LuaFiles514/Common/Common.lua", kCommon);
  Put("Corvane/LuaFiles514/Local/Local.lua", "g_nation_type = 1\ng_reg_path = 'GamePath'");
  Put("setup", "#!/bin/sh\necho started > setup-ran\n");
  std::filesystem::permissions(Path("setup"), std::filesystem::perms::owner_all);
  std::string out;
  // Started from elsewhere: scripts are found in the launcher's folder.
  EXPECT_EQ(RunLauncher({}, &out), 1) << out;  // no patch run completes yet
  EXPECT_NE(out.find("button -1 \"start\": disabled"), std::string::npos) << out;
  platform::FileRegistry registry(xdg_ / "reg");
  auto value = registry.GetValue(platform::RegRoot::kCurrentUser, "Software\\Quillon\\TessarilOnline", "GamePath");
  ASSERT_TRUE(value);
  // The game path is written under g_reg_path with a trailing '/'.
  EXPECT_EQ(value->AsString(), dir_.path() + "/");
  // The settings tool is started in the background, so this polls up to 200 times 10 ms.
  for (int i = 0; i < 200 && !std::filesystem::exists(Path("setup-ran")); ++i) ::usleep(10000);
  EXPECT_TRUE(std::filesystem::exists(Path("setup-ran"))) << "first run starts the settings tool";
}

TEST_F(LauncherProgramTest, BrowserLaunchReachesTheScriptsDecoded) {
  // Overrides the web hook to show its argument in a message box. The headless launcher prints
  // this as "[title] text", so the output shows what the script received.
  Put("Corvane/LuaFiles514/Common/Common.lua",
      std::string(kCommon) + "\nfunction AddGameExecuteArgForWeb(a) C_MessageBox(a, 'web args') end");
  Put("Corvane/LuaFiles514/Local/Local.lua", "g_nation_type = 0");
  std::string out;
  // A browser launch with the protocol prefix and '&'-separated parts.
  EXPECT_EQ(RunLauncher({"ZEVOD-EDO:abc&aGVsbG8=&x=1&y"}, &out), 1) << out;
  // The parts arrive joined by blanks, in the form the expected line shows.
  EXPECT_NE(out.find("[web args] abc hello x=1 y"), std::string::npos) << out;
}

// The console launcher performs a real patch run and ends with its outcome.
TEST_F(LauncherProgramTest, PatchRunDecidesTheExitStatus) {
  testing::TempDir server;
  std::filesystem::create_directories(server / "web");
  std::filesystem::create_directories(server / "files");
  // The allow file opens patching; the list names patch 1 as 1.dpf, a pak that adds data\new.txt.
  testing::WriteFile(server / "web/allow.txt", testing::Bytes("allow"));
  testing::WriteFile(server / "web/patch.lst", testing::Bytes("1 1.dpf 0\n"));
  testing::WriteFile(server / "files/1.dpf", testing::BuildPak({{"data\\new.txt", testing::Bytes("new")}}));
  testing::NginxServer nginx(server.path());

  Put("Corvane/LuaFiles514/Common/Common.lua", kCommon);
  // Every name and address the patch run needs, pointed at the local server.
  const std::string local = "g_nation_type = 0\ng_use_protocol = 1\ng_inf_file_name = 'Tessaril.inf'\n"
                            "g_dpk_file_name = 'data.dpk'\ng_patch_allow_name = 'allow.txt'\n"
                            "g_patch_list_name = 'patch.lst'\ng_web_address = '" +
                            nginx.Url("web") + "'\ng_http_address = '" + nginx.Url("files") + "'\n";
  Put("Corvane/LuaFiles514/Local/Local.lua", local);
  Put("Tessaril.inf", std::string(4, '\0'));
  const auto main = testing::BuildPak({{"data\\old.txt", testing::Bytes("old")}});
  Put("data.dpk", std::string(main.begin(), main.end()));

  std::string out;
  EXPECT_EQ(RunLauncher({}, &out), 0) << out;
  EXPECT_NE(out.find("Patch process completed."), std::string::npos) << out;
  EXPECT_NE(out.find("button -1 \"start\": enabled"), std::string::npos) << "completion enables the start";
  testing::Contents contents;
  ASSERT_TRUE(testing::ReadAllFrom(platform::DefaultFileSystem(), Path("data.dpk"), &contents));
  // The patch's file was merged into the main pak.
  EXPECT_EQ(contents.count("data\\new.txt"), 1u);

  out.clear();
  // The OnlyPatch argument also ends with status 0 once the run is complete.
  EXPECT_EQ(RunLauncher({"OnlyPatch"}, &out), 0) << "the OnlyPatch ending" << out;

  out.clear();
  // Changing the allow file to "deny" makes the run end with 1 after the server check.
  testing::WriteFile(server / "web/allow.txt", testing::Bytes("deny"));
  EXPECT_EQ(RunLauncher({}, &out), 1) << out;
  EXPECT_NE(out.find("Checking server now."), std::string::npos) << out;
}

// Without the number file the client is installed first, then patched.
TEST_F(LauncherProgramTest, InstallsAMissingClientThenPatches) {
  testing::TempDir server;
  testing::TempDir published;
  const auto main = testing::BuildPak({{"data\\old.txt", testing::Bytes("old")}});
  testing::WriteFile(published / "data.dpk", main);
  // The published number file holds the install's patch number.
  testing::WriteFile(published / "Tessaril.inf", testing::Bytes(std::string("\x01\0\0\0", 4)));
  testing::WriteFile(published / "readme.txt", testing::Bytes("installed"));
  std::filesystem::create_directories(server / "web");
  std::filesystem::create_directories(server / "files");
  std::filesystem::create_directories(server / "full");
  testing::WriteFile(server / "web/allow.txt", testing::Bytes("allow"));
  // Only 2.dpf is served. The run can only succeed if patch 1 is skipped after the install, and
  // patch 2 is applied.
  testing::WriteFile(server / "web/patch.lst", testing::Bytes("1 1.dpf 0\n2 2.dpf 0\n"));
  testing::WriteFile(server / "files/2.dpf", testing::BuildPak({{"data\\new.txt", testing::Bytes("new")}}));
  testing::NginxServer nginx(server.path());
  tools::PublishOptions o;
  o.dir = published.path();
  o.out = server / "full/client.tar";
  o.list = server / "full/list.txt";
  o.url = nginx.Url("full/client.tar");
  tools::PublishSummary summary;
  std::string error;
  // Publish packs the published folder into client.tar with its list, both served under "full".
  ASSERT_TRUE(tools::Publish(o, nullptr, &summary, &error)) << error;

  Put("Corvane/LuaFiles514/Common/Common.lua", kCommon);
  Put("Corvane/LuaFiles514/Local/Local.lua",
      "g_nation_type = 0\ng_use_protocol = 1\ng_inf_file_name = 'Tessaril.inf'\n"
      "g_dpk_file_name = 'data.dpk'\ng_patch_allow_name = 'allow.txt'\ng_patch_list_name = 'patch.lst'\n"
      "g_web_address = '" + nginx.Url("web") + "'\ng_http_address = '" + nginx.Url("files") +
          "'\ng_full_address = '" + nginx.Url("full/list.txt") + "'\n");
  std::string out;
  EXPECT_EQ(RunLauncher({}, &out), 0) << out;
  EXPECT_EQ(testing::Text(testing::ReadFile(Path("readme.txt"))), "installed");
  testing::Contents contents;
  ASSERT_TRUE(testing::ReadAllFrom(platform::DefaultFileSystem(), Path("data.dpk"), &contents));
  EXPECT_EQ(contents.count("data\\new.txt"), 1u) << "patch 2 applied after the install's number 1";
  // The number file now holds patch 2's number.
  EXPECT_EQ(testing::ReadFile(Path("Tessaril.inf")), testing::Bytes(std::string("\x02\0\0\0", 4)));
}

TEST_F(LauncherProgramTest, MissingScriptsEndWithStatusTwo) {
  std::string out;
  // Status 2 is the start-up failure ending, here caused by missing scripts.
  EXPECT_EQ(RunLauncher({}, &out), 2) << out;
}


// The console's status lines in a log: a new step at once, the figures of
// one step's progress at most once a second, not a line per report.
TEST(ConsoleFrontendTest, ProgressOfOneStepIsThrottledNewStepsShowAtOnce) {
  // A temporary file stands in for the log, so the written lines can be read back.
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    // The block ends the console before the file is rewound and read.
    ConsoleFrontend console(out);
    console.SetText("Connecting to the patch server.");
    // 5000 progress reports of one step in a tight loop take well under a second. Only the first,
    // value 0, may appear at once.
    for (int i = 0; i < 5000; ++i) console.SetText("p01.dpf - " + std::to_string(i * 10240) + "/52468557");
    // A new step is printed at once, however soon it follows the last report.
    console.SetText("p02.dpf - 0/52468557");
    console.SetText("Patch process completed.");
  }
  std::rewind(out);
  std::vector<std::string> lines;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) lines.emplace_back(line);
  std::fclose(out);
  ASSERT_GE(lines.size(), 4u);
  // At most ten lines allows a few throttled reports, but far fewer than 5000.
  EXPECT_LE(lines.size(), 10u) << "a line per progress report";
  EXPECT_EQ(lines.front(), "Connecting to the patch server.\n");
  EXPECT_EQ(lines[1], "p01.dpf - 0/52468557\n");
  EXPECT_EQ(lines[lines.size() - 2], "p02.dpf - 0/52468557\n");
  EXPECT_EQ(lines.back(), "Patch process completed.\n");
}
}  // namespace
}  // namespace tessaril::launcher
