/*
 * Tests the Linux client side of named events against a test EventOwner. They check where the
 * address lies and how its folder is protected, that existence follows the owner's lifetime, that
 * a set reaches the owner as one byte, and the errors of opening a missing event or setting one
 * whose owner has gone. Names carry the process id, so parallel test processes do not collide.
 */
#include "platform/session/named_event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/session/drive_table.h"
#include "tests/support/event_owner.h"

namespace teskar::platform {
namespace {

using testing::EventOwner;

// A name no other test process uses at the same time.
std::string unique_name(const char* what) { return std::string("Test.") + what + "." + std::to_string(::getpid()); }

TEST(SessionEvent, AddressIsASocketFileInTheDriveRootsOwnFolder) {
  const std::filesystem::path folder = drive_root() / ".events";
  EXPECT_EQ(session_event_address("Teskar.Mount.V"), (folder / "Teskar.Mount.V").string());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the permission bits are compared: 0700 lets nobody but the owner enter or change the
  // folder, and the uid check makes that owner this user.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(SessionEvent, ExistsExactlyWhileItsOwnerLives) {
  const std::string name = unique_name("exists");
  EXPECT_FALSE(session_event_exists(name));
  {
    EventOwner owner(name);
    EXPECT_TRUE(session_event_exists(name));
    // A different name has no socket file, so its probe finds no listener.
    EXPECT_FALSE(session_event_exists(name + "X"));
  }
  EXPECT_FALSE(session_event_exists(name));
}

TEST(SessionEvent, SettingSendsTheOwnerOneByte) {
  const std::string name = unique_name("set");
  EventOwner owner(name);
  EXPECT_TRUE(session_event_exists(name));  // a probe the owner must skip unheard
  SessionEvent event;
  ASSERT_TRUE(SessionEvent::open(name, event).ok());
  EXPECT_TRUE(event.set().ok());
  event.close();
  EXPECT_EQ(owner.wait_until_set(10000), 1);
}

TEST(SessionEvent, OpeningAMissingEventFails) {
  SessionEvent event;
  EXPECT_EQ(SessionEvent::open(unique_name("missing"), event).error, ENOENT);
  // The failed open left `event` closed, so set() finds no socket and reports EBADF.
  EXPECT_EQ(event.set().error, EBADF);
}

TEST(SessionEvent, SettingFailsWhenTheOwnerHasGone) {
  const std::string name = unique_name("gone");
  auto owner = std::make_unique<EventOwner>(name);
  SessionEvent event;
  ASSERT_TRUE(SessionEvent::open(name, event).ok());
  owner.reset();  // the pending connection is dropped with the listener
  EXPECT_FALSE(event.set().ok());
}

}  // namespace
}  // namespace teskar::platform
