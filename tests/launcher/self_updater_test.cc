/*
 * Tests for CSelfUpdater, which swaps a delivered build in for the running module and starts it.
 * IsUpdatePending decides from the module's folder and the command line whether a swap applies.
 * RestartUpdated renames the module to its ".old" name and the delivered file to the module's
 * name, then takes the hand-over NamedLock and starts the module with the split arguments.
 * WaitForOldInstance waits for that lock and deletes the retired file. Shell-script recorders
 * stand in for builds, and each start shows up as a written argument file. HandOverTest repeats
 * the hand-over with a real child program in two processes.
 */
#include "launcher/app/self_updater.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_lock.h"
#include "support/test_util.h"

// The process environment, passed to posix_spawn so the child inherits XDG_RUNTIME_DIR as SetUp
// set it.
extern char** environ;

namespace tessaril::launcher {
namespace {

using testing::TempDir;

// Reads the whole file as bytes. A missing file gives "<missing>" rather than "", so it never
// compares equal to an empty build.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// stat succeeds for folders as well as files, so this is true for either.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Started programs run on their own, so this polls every 10 ms up to 500 times (about 5 s) and
// returns the content as soon as the file exists.
std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (Exists(path)) return Slurp(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "<never written>";
}

// Long enough for a started script to have written its record; used only
// where a record must NOT appear.
void LetStartedProgramsRun() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// A launcher stand-in: a script that records its arguments, "[arg]" a line,
// into `out`. `tag` makes builds distinguishable by content.
void WriteRecorder(const std::string& path, const std::string& out, const std::string& tag, mode_t mode) {
  // Prints each argument as "[arg]" on its own line into out.part, then renames it to out so a
  // poller never reads a half-written record; for example, arguments `two` and `words` give
  // "[two]\n[words]\n".
  std::ofstream f(path, std::ios::trunc);
  f << "#!/bin/sh\n# " << tag << "\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << out << ".part\nmv "
    << out << ".part " << out << "\n";
  f.close();
  ::chmod(path.c_str(), mode);
}

// A fresh NamedLock on the hand-over name can only acquire it when no other holder has it, so
// success means the lock is free.
bool LockIsFree() {
  platform::NamedLock probe(kHandOverLockName);
  return probe.TryAcquire();
}

class SelfUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh runtime folder per test, exported as XDG_RUNTIME_DIR; the assertion fails if it
    // already exists.
    ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    // The module starts as an executable (0755) old build that records into old-args.txt; its
    // content is kept to recognise it after a swap.
    WriteRecorder(module_, dir_ / "old-args.txt", "old build", 0755);
    old_build_ = Slurp(module_);
  }

  // The delivered build, as the patch engine leaves it: not executable.
  void Deliver(const std::string& name = "Tessaril.new") {
    // Written as 0644, so the 0755 the test expects after the swap must come from the old build's
    // permissions.
    WriteRecorder(dir_ / name, dir_ / "new-args.txt", "new build", 0644);
    new_build_ = Slurp(dir_ / name);
  }

  // Members are initialised in declaration order, so dir_ must stay first: run_, module_ and
  // retired_ are built from it.
  TempDir dir_;
  const std::string run_ = dir_ / "run";
  const std::string module_ = dir_ / "Tessaril";
  // The name the old build is renamed to by the swap.
  const std::string retired_ = module_ + ".old";
  std::string old_build_, new_build_;
};

// One row of the IsUpdatePending table: a command line, the name asked about, what to create
// beside the module (a folder when create_folder is set), and the expected answer.
struct PendingCase {
  const char* what;
  std::string command_line;
  std::string query;
  std::string create;  // created in the module's folder ("" for nothing)
  bool create_folder;
  bool pending;
};

// By the rows: the name matches the file in any letter case; an empty name or one holding ".." is
// never pending; an unquoted /stove_live or /stove_sandbox argument in any case makes it false;
// the same text quoted, inside a longer word, or other stove words does not count. The first token
// is skipped as the program path, up to its closing quote, or to the first blank when unquoted.
TEST_F(SelfUpdaterTest, IsUpdatePendingCases) {
  const PendingCase cases[] = {
      {"delivered file", R"("/opt/t/Tessaril")", "Tessaril.new", "Tessaril.new", false, true},
      {"name case differs from the file", R"("/opt/t/Tessaril")", "TESSARIL.NEW", "Tessaril.new", false, true},
      {"nothing delivered", R"("/opt/t/Tessaril")", "Tessaril.new", "", false, false},
      {"a folder is no update", R"("/opt/t/Tessaril")", "Tessaril.new", "Tessaril.new", true, false},
      {"empty name", R"("/opt/t/Tessaril")", "", "Tessaril.new", false, false},
      {"'..' anywhere in the name", R"("/opt/t/Tessaril")", "a..b", "a..b", false, false},
      {"stove live", R"("/opt/t/Tessaril" /stove_live)", "Tessaril.new", "Tessaril.new", false, false},
      {"stove sandbox, any case", R"("/opt/t/Tessaril" OnlyPatch /STOVE_Sandbox)", "Tessaril.new",
       "Tessaril.new", false, false},
      {"stove inside a longer word", R"("/opt/t/Tessaril" x/stove_livex)", "Tessaril.new", "Tessaril.new", false,
       false},
      {"stove quoted", R"("/opt/t/Tessaril" "a /stove_live")", "Tessaril.new", "Tessaril.new", false, false},
      {"other stove words", R"("/opt/t/Tessaril" /stove_beta stove_live)", "Tessaril.new", "Tessaril.new", false,
       true},
      {"the program path is not an argument", R"("/opt/x /stove_live/Tessaril" OnlyPatch)", "Tessaril.new",
       "Tessaril.new", false, true},
      {"unquoted program path ends at the blank", R"(/opt/x /stove_live/Tessaril)", "Tessaril.new",
       "Tessaril.new", false, false},
  };
  for (const PendingCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder per row, so no row sees another's files.
    TempDir folder;
    if (!c.create.empty()) {
      if (c.create_folder) {
        ASSERT_EQ(::mkdir((folder / c.create).c_str(), 0755), 0);
      } else {
        testing::WriteFile(folder / c.create, testing::Bytes("new build"));
      }
    }
    // The file is looked for beside the module path given here, not at the path on the command
    // line, which does not exist.
    CSelfUpdater updater(folder / "Tessaril", c.command_line);
    EXPECT_EQ(updater.IsUpdatePending(c.query), c.pending);
  }
}

TEST_F(SelfUpdaterTest, RestartSwapsInTheNewBuildAndStartsItWithTheSplitArguments) {
  Deliver();
  // A quoted pair, a plain word and a word with an escaped quote, to check how the command line is
  // split.
  CSelfUpdater updater(module_, R"("/opt/t/Tessaril" "two words" plain q\"uote)");
  ASSERT_TRUE(updater.IsUpdatePending("Tessaril.new"));
  // exit_after false keeps the test process alive after the new build starts.
  ASSERT_TRUE(updater.RestartUpdated("Tessaril.new", /*exit_after=*/false));

  // After the swap, the module name holds the new build, the ".old" name holds the old one, and
  // the delivered name is gone.
  EXPECT_EQ(Slurp(module_), new_build_);
  EXPECT_EQ(Slurp(retired_), old_build_);
  EXPECT_FALSE(Exists(dir_ / "Tessaril.new"));
  struct stat st;
  ASSERT_EQ(::stat(module_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the new build takes the old one's permissions";
  // Quotes are not put back: "two words" arrives as two arguments, and the
  // literal quote of q"uote opens a quoted stretch up to the end.
  EXPECT_EQ(WaitForFile(dir_ / "new-args.txt"), "[two]\n[words]\n[plain]\n[quote ]\n");
  EXPECT_FALSE(LockIsFree()) << "held until this process ends";

  // From now on the updater does nothing, except answering IsUpdatePending.
  Deliver();
  // The second call refuses and leaves the newly delivered file in place.
  EXPECT_FALSE(updater.RestartUpdated("Tessaril.new", false));
  EXPECT_TRUE(Exists(dir_ / "Tessaril.new"));
  // With no delay set the wait returns at once here, and the retired file still survives.
  updater.SetRetireDelayMs(0);
  updater.WaitForOldInstance();
  EXPECT_TRUE(Exists(retired_));
  EXPECT_TRUE(updater.IsUpdatePending("Tessaril.new"));
}

// A stove switch, or an empty name, restarts the current module with the arguments after the
// program path, and swaps no file.
TEST_F(SelfUpdaterTest, StoveSwitchOrEmptyNameRestartsWithoutTouchingFiles) {
  struct Case {
    const char* command_line;
    const char* name;
    const char* args;
  } cases[] = {
      {R"("/opt/t/Tessaril" /stove_live x)", "Tessaril.new", "[/stove_live]\n[x]\n"},
      {R"("/opt/t/Tessaril" /Stove_Sandbox)", "Tessaril.new", "[/Stove_Sandbox]\n"},
      {R"("/opt/t/Tessaril" OnlyPatch)", "", "[OnlyPatch]\n"},
      {R"("/opt/t/Tessaril" /stove_live)", "../escape", "[/stove_live]\n"},  // the name is never looked at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line);
    // Each row delivers a fresh new build, so a wrongly done swap would show in the checks below.
    Deliver();
    ::unlink((dir_ / "old-args.txt").c_str());
    // The last row pairs /stove_live with "../escape": the switch wins before the name is checked,
    // so the call still succeeds.
    CSelfUpdater updater(module_, c.command_line);
    ASSERT_TRUE(updater.RestartUpdated(c.name, false));
    EXPECT_EQ(WaitForFile(dir_ / "old-args.txt"), c.args);
    EXPECT_EQ(Slurp(module_), old_build_);
    EXPECT_EQ(Slurp(dir_ / "Tessaril.new"), new_build_);
    EXPECT_FALSE(Exists(retired_));
  }
}

TEST_F(SelfUpdaterTest, DotDotNameFailsBeforeAnything) {
  for (const char* name : {"../Tessaril.new", "Tessaril..new"}) {
    SCOPED_TRACE(name);
    // "../Tessaril.new" cannot be delivered outside the folder, so the plain name is delivered.
    // "Tessaril..new" is written under its own name, so the file exists and only the ".." rule can
    // reject it.
    Deliver(name[0] == '.' ? "Tessaril.new" : name);
    CSelfUpdater updater(module_, R"("/opt/t/Tessaril" x)");
    EXPECT_FALSE(updater.RestartUpdated(name, false));
    EXPECT_EQ(Slurp(module_), old_build_);
    EXPECT_FALSE(Exists(retired_));
    // A rejected name fails before the lock is taken, unlike the failed start below.
    EXPECT_TRUE(LockIsFree());
    LetStartedProgramsRun();
    EXPECT_FALSE(Exists(dir_ / "old-args.txt"));
    EXPECT_FALSE(Exists(dir_ / "new-args.txt"));
    // Nothing is held: the next call restarts.
    EXPECT_TRUE(updater.RestartUpdated("", false));
    EXPECT_EQ(WaitForFile(dir_ / "old-args.txt"), "[x]\n");
    ::unlink((dir_ / "old-args.txt").c_str());
  }
}

// The swap is done before the lock is tried. When another holder has the lock, the call fails
// after the swap and starts nothing.
TEST_F(SelfUpdaterTest, AnotherRestartInProgressFailsAfterTheSwap) {
  Deliver();
  platform::NamedLock other(kHandOverLockName);
  // Taken first, so the updater's own attempt finds the lock held.
  ASSERT_TRUE(other.TryAcquire());
  CSelfUpdater updater(module_, R"("/opt/t/Tessaril" x)");
  EXPECT_FALSE(updater.RestartUpdated("Tessaril.new", false));
  // The files stay as the swap left them; nothing was started.
  EXPECT_EQ(Slurp(module_), new_build_);
  EXPECT_EQ(Slurp(retired_), old_build_);
  LetStartedProgramsRun();
  EXPECT_FALSE(Exists(dir_ / "new-args.txt"));
  EXPECT_FALSE(Exists(dir_ / "old-args.txt"));

  // The lock was not kept, so once the other one is gone a retry restarts
  // (the new build is already in place).
  other.Close();
  // The delivered name no longer exists, yet the retry starts the module, which is by now the new
  // build.
  EXPECT_TRUE(updater.RestartUpdated("Tessaril.new", false));
  EXPECT_EQ(WaitForFile(dir_ / "new-args.txt"), "[x]\n");
}

// When the module path does not exist there is nothing to retire and no swap. The start fails but
// the lock stays taken, and every later call returns false.
TEST_F(SelfUpdaterTest, FailedStartKeepsTheLockAndLaterCallsDoNothing) {
  Deliver();
  const std::string missing = dir_ / "Gone";
  CSelfUpdater updater(missing, R"("/opt/t/Gone" x)");
  EXPECT_FALSE(updater.RestartUpdated("Tessaril.new", false));
  EXPECT_EQ(Slurp(dir_ / "Tessaril.new"), new_build_) << "nothing to retire, so nothing swapped";
  EXPECT_FALSE(Exists(missing));
  EXPECT_FALSE(LockIsFree());

  // Even with a program in place now, the second call does nothing.
  WriteRecorder(missing, dir_ / "old-args.txt", "old build", 0755);
  EXPECT_FALSE(updater.RestartUpdated("Tessaril.new", false));
  EXPECT_FALSE(updater.RestartUpdated("", false));
  EXPECT_EQ(Slurp(dir_ / "Tessaril.new"), new_build_);
  EXPECT_FALSE(Exists(missing + ".old"));
  LetStartedProgramsRun();
  EXPECT_FALSE(Exists(dir_ / "old-args.txt"));
  EXPECT_FALSE(Exists(dir_ / "new-args.txt"));
}

TEST_F(SelfUpdaterTest, FailedSecondRenameRollsBack) {
  // A delivered name that is the module's own: once the module is retired
  // the "new" file is gone, the second rename fails and the first is undone.
  CSelfUpdater updater(module_, R"("/opt/t/Tessaril" x)");
  // Names match in any case, so "tessaril" is the module itself. The call still returns true
  // because the old build is restarted after the rollback.
  EXPECT_TRUE(updater.RestartUpdated("tessaril", false));
  EXPECT_EQ(Slurp(module_), old_build_);
  EXPECT_FALSE(Exists(retired_));
  EXPECT_EQ(WaitForFile(dir_ / "old-args.txt"), "[x]\n");
}

TEST_F(SelfUpdaterTest, WaitForOldInstanceRemovesTheRetiredFile) {
  CSelfUpdater updater(module_, R"("/opt/t/Tessaril")");
  updater.SetRetireDelayMs(0);
  // Nothing is waited for and nothing deleted, so the module itself is untouched.
  updater.WaitForOldInstance();  // nothing to wait for, nothing to delete
  EXPECT_TRUE(Exists(module_));

  testing::WriteFile(retired_, testing::Bytes("old build"));
  updater.WaitForOldInstance();
  EXPECT_FALSE(Exists(retired_));
  // The lock is free again once the call returns.
  EXPECT_TRUE(LockIsFree());

  // Only a regular file under the retired name is deleted.
  ASSERT_EQ(::mkdir(retired_.c_str(), 0755), 0);
  updater.WaitForOldInstance();
  EXPECT_TRUE(Exists(retired_)) << "a folder under the name is left alone";
}

// A predecessor holds the lock for 300 ms. WaitForOldInstance must not return or delete the
// retired file before the holder closes it.
TEST_F(SelfUpdaterTest, WaitForOldInstanceWaitsForTheHolder) {
  testing::WriteFile(retired_, testing::Bytes("old build"));
  platform::NamedLock predecessor(kHandOverLockName);
  ASSERT_TRUE(predecessor.TryAcquire());
  // Atomic, because the helper thread writes it while the test thread reads it after the wait.
  std::atomic<bool> released{false};
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Checked just before the release, to prove nothing was deleted while the lock was held.
    EXPECT_TRUE(Exists(retired_)) << "deleted while the predecessor still ran";
    released = true;
    predecessor.Close();
  });
  CSelfUpdater updater(module_, R"("/opt/t/Tessaril")");
  // A short delay, so the wait notices the release soon after 300 ms.
  updater.SetRetireDelayMs(10);
  updater.WaitForOldInstance();
  EXPECT_TRUE(released);
  EXPECT_FALSE(Exists(retired_));
  ender.join();
}

TEST_F(SelfUpdaterTest, ProcessWideInstance) {
  Deliver();
  // The first set-up carries /stove_live, so the process-wide instance reports nothing pending.
  InitSelfUpdater(module_, R"("/opt/t/Tessaril" /stove_live)");
  CSelfUpdater* first = &TheSelfUpdater();
  // Every call returns the same object.
  EXPECT_EQ(first, &TheSelfUpdater());
  EXPECT_FALSE(TheSelfUpdater().IsUpdatePending("Tessaril.new"));
  // Calling InitSelfUpdater again replaces the settings, as the changed answer shows.
  InitSelfUpdater(module_, R"("/opt/t/Tessaril")");
  EXPECT_TRUE(TheSelfUpdater().IsUpdatePending("Tessaril.new"));
}

// Two real processes: the stand-in launcher (self_update_child.cc) hands
// over to its delivered build.
class HandOverTest : public SelfUpdaterTest {
 protected:
  // The real child program becomes the module. The delivered copy has a mark appended, so its
  // bytes differ from the module's yet it still runs as the successor.
  void SetUp() override {
    SelfUpdaterTest::SetUp();
    namespace fs = std::filesystem;
    fs::copy_file(SELF_UPDATE_CHILD, module_, fs::copy_options::overwrite_existing);
    ::chmod(module_.c_str(), 0755);
    fs::copy_file(SELF_UPDATE_CHILD, dir_ / "Tessaril.new");
    std::ofstream(dir_ / "Tessaril.new", std::ios::app) << kNewBuildMark;
    ::chmod((dir_ / "Tessaril.new").c_str(), 0644);
    new_build_ = Slurp(dir_ / "Tessaril.new");
  }

  // Runs the predecessor to its end; returns its exit status.
  int RunPredecessor(std::vector<std::string> args) {
    args.insert(args.begin(), module_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, module_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Finds the first "key " in the text and parses the number after it; for example, "exited
  // 1234\n" with key "exited" gives 1234, and a missing key gives -1.
  static long long Field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key + " ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size() + 1);
  }

  // realpath resolves links in the temporary path so it matches the path the successor reports;
  // falls back to the unresolved path.
  std::string RealModulePath() {
    char real[PATH_MAX];
    return ::realpath(module_.c_str(), real) ? real : module_;
  }

  static constexpr char kNewBuildMark[] = "\n#tessaril-self-update-new-build\n";
};

TEST_F(HandOverTest, SuccessorContinuesOnlyAfterThePredecessorEnded) {
  // With --stay the predecessor keeps running after the restart and records when it exits, so the
  // timestamps can be compared.
  ASSERT_EQ(RunPredecessor({"--stay", "two words", "q\"uote"}), 0);
  const std::string successor = WaitForFile(dir_ / "successor.txt");
  const std::string predecessor = Slurp(dir_ / "predecessor.txt");
  // The test expects the record to open with "restart 1", the child's report of a true
  // RestartUpdated.
  ASSERT_EQ(predecessor.substr(0, 10), "restart 1\n") << predecessor;
  const long long exited = Field(predecessor, "exited");
  const long long continued = Field(successor, "continued");
  ASSERT_GT(exited, 0) << predecessor;
  // The successor's "continued" time must come after the predecessor's "exited" time, which shows
  // WaitForOldInstance blocked until the predecessor ended.
  EXPECT_GT(continued, exited) << "the successor went on while the predecessor still ran";
  EXPECT_EQ(Field(successor, "old"), 0) << "the retired build was deleted";
  EXPECT_NE(successor.find("exe " + RealModulePath() + "\n"), std::string::npos) << successor;
  EXPECT_NE(successor.find("\n[--stay]\n[two]\n[words]\n[quote ]\n"), std::string::npos) << successor;
  EXPECT_EQ(Slurp(module_), new_build_);
  EXPECT_FALSE(Exists(retired_));
  EXPECT_FALSE(Exists(dir_ / "Tessaril.new"));
  EXPECT_FALSE(Exists(dir_ / "error.txt")) << Slurp(dir_ / "error.txt");
}

TEST_F(HandOverTest, ExitAfterEndsThePredecessorAtOnce) {
  EXPECT_EQ(RunPredecessor({"--exit-after", "x"}), 0);
  // With --exit-after the predecessor ends inside RestartUpdated, so it never reaches the point
  // where it writes its record.
  EXPECT_FALSE(Exists(dir_ / "predecessor.txt")) << "RestartUpdated returned";
  const std::string successor = WaitForFile(dir_ / "successor.txt");
  EXPECT_EQ(Field(successor, "old"), 0) << successor;
  EXPECT_NE(successor.find("\n[--exit-after]\n[x]\n"), std::string::npos) << successor;
  EXPECT_EQ(Slurp(module_), new_build_);
  EXPECT_FALSE(Exists(retired_));
  EXPECT_FALSE(Exists(dir_ / "error.txt")) << Slurp(dir_ / "error.txt");
}

}  // namespace
}  // namespace tessaril::launcher
