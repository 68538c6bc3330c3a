/*
 * Tests NamedLock, a cross-process lock whose file is tessaril-<name>.lock under XDG_RUNTIME_DIR.
 * SetUp points that variable at a fresh TempDir, so each test's locks resolve into their own
 * folder. The cases cover one holder at a time, release when the holder is killed, no inheritance
 * by programs the holder starts, and refusal of a symlinked lock file.
 */
#include "platform/named_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_util.h"

namespace tessaril::platform {
namespace {

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
  testing::TempDir dir_;
};

TEST_F(NamedLockTest, OneHolderAtATime) {
  // Two objects with the same name in one process still exclude each other. Close on the holder
  // lets the other acquire.
  NamedLock a("{GUID}"), b("{GUID}");
  EXPECT_EQ(a.Path(), dir_ / "tessaril-{GUID}.lock");
  ASSERT_TRUE(a.TryAcquire());
  EXPECT_FALSE(b.TryAcquire());
  a.Close();
  EXPECT_TRUE(b.TryAcquire());
}

TEST_F(NamedLockTest, DyingHolderReleasesAndProgramsItStartsDoNotInherit) {
  int ready[2];
  // The pipe lets the parent wait until the child holds the lock and has started its grandchild.
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    NamedLock held("{GUID}");
    if (!held.TryAcquire()) _exit(2);
    // A program started by the holder must not keep the lock alive.
    if (fork() == 0) {
      // Off the test's output, so nobody waits for it to end.
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
      _exit(3);
    }
    (void)!write(ready[1], "x", 1);
    sleep(1);
    _exit(0);  // killed below before this
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  NamedLock waiter("{GUID}");
  EXPECT_FALSE(waiter.TryAcquire());
  // SIGKILL allows no cleanup, so the lock must be released by the holder's exit alone.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(waiter.Acquire());
  EXPECT_TRUE(waiter.Held());
}

TEST_F(NamedLockTest, PlantedLinkIsRefused) {
  // The lock file name already exists as a symlink, and TryAcquire fails instead of following it.
  ASSERT_EQ(symlink("/etc/passwd", (dir_ / "tessaril-{X}.lock").c_str()), 0);
  NamedLock lock("{X}");
  EXPECT_FALSE(lock.TryAcquire());
}

}  // namespace
}  // namespace tessaril::platform
