/*
 * Checks how the lock file's path is derived from the runtime folder, user id and display, and
 * that the lock itself excludes a second holder until it is released.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "app/platform/DesktopSession.h"
#include "tests/support/TestSupport.h"

namespace quorvel {
namespace {

TEST(SingleInstanceTest, OneLockPerUserAndDisplay) {
  struct Case {
    const char* runtimeDir;
    unsigned user;
    const char* display;
    std::filesystem::path expected;
  };
  // Computed at run time because the fallback rows depend on the machine's temporary folder.
  const auto temp = std::filesystem::temp_directory_path();
  const Case cases[] = {
      {"/run/user/1000", 1000, ":0", "/run/user/1000/Quorvel-:0.lock"},
      // Screens of one display share the lock.
      {"/run/user/1000", 1000, ":0.1", "/run/user/1000/Quorvel-:0.lock"},
      {"/run/user/1000", 1000, "localhost:10.0", "/run/user/1000/Quorvel-localhost:10.lock"},
      // A launchd-style socket path stays one file name.
      {"/run/user/1000", 1000, "/tmp/launch-x/org.x:0",
       "/run/user/1000/Quorvel-_tmp_launch-x_org.x:0.lock"},
      // Without a usable runtime folder the user id keeps users apart.
      {nullptr, 1000, ":1", temp / "Quorvel-1000-:1.lock"},
      {"relative/run", 7, ":1", temp / "Quorvel-7-:1.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(instanceLockPath(c.runtimeDir, c.user, c.display), c.expected);
  }
}

TEST(SingleInstanceTest, ASecondLockIsRefusedWhileTheFirstIsHeld) {
  tessaphon::testing::TempDir dir;
  const auto path = dir / "Quorvel-:5.lock";
  std::optional<long long> holder;
  auto first = SingleInstanceLock::acquire(path, &holder);
  ASSERT_TRUE(first);
  // A successful acquire leaves holder empty; only the refusal below fills it in.
  EXPECT_FALSE(holder);
  EXPECT_FALSE(SingleInstanceLock::acquire(path, &holder));
  // Both attempts come from this process, so the reported holder is its own pid.
  EXPECT_EQ(holder, static_cast<long long>(getpid()));
  // Destroying the first lock must free the path for the next acquire, which also shows that the
  // holder argument may be omitted.
  first.reset();
  EXPECT_TRUE(SingleInstanceLock::acquire(path));
}

}  // namespace
}  // namespace quorvel
