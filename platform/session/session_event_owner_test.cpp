/*
 * Tests SessionEventOwner through the public client calls. An event exists from create until
 * close, and a second create of a held name fails while the first keeps it. A user-scoped event is
 * found under another drive root. A client sets the event past probes and silent connections, and
 * set() or a console signal ends wait(). Names carry the process id, so concurrent test processes
 * stay apart.
 */
#include "platform/session/session_event_owner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/session/console_control.h"
#include "platform/session/named_event.h"

namespace teskar::platform {
namespace {

// A name no other test process uses at the same time.
std::string unique_name(const char* what) {
  return std::string("Test.Owner.") + what + "." + std::to_string(::getpid());
}

TEST(SessionEventOwner, ExistsFromCreationUntilClosed) {
  const std::string name = unique_name("exists");
  SessionEventOwner owner;
  ASSERT_TRUE(SessionEventOwner::create(name, owner).ok());
  EXPECT_TRUE(session_event_exists(name));
  owner.close();
  EXPECT_FALSE(session_event_exists(name));
}

TEST(SessionEventOwner, SecondOwnerOfANameIsRefusedAndTheFirstKeepsIt) {
  const std::string name = unique_name("twice");
  SessionEventOwner first, second;
  ASSERT_TRUE(SessionEventOwner::create(name, first).ok());
  // A live listener holds the name, so the second owner is refused and left closed.
  EXPECT_EQ(SessionEventOwner::create(name, second).error, EADDRINUSE);
  EXPECT_FALSE(second.is_open());
  EXPECT_TRUE(session_event_exists(name));
}

TEST(SessionEventOwner, UserScopedEventIsFoundFromEveryDriveTableAndOnlyInItsScope) {
  const std::string name = unique_name("user");
  SessionEventOwner owner;
  ASSERT_TRUE(SessionEventOwner::create(name, owner, EventScope::User).ok());
  // For example, uid 1000 gives /tmp/teskar-1000/.events/<name>.
  const std::string user_folder = ::getuid() == 0 ? "/run/teskar" : "/tmp/teskar-" + std::to_string(::getuid());
  EXPECT_EQ(session_event_address(name, EventScope::User), user_folder + "/.events/" + name);
  EXPECT_TRUE(session_event_exists(name, EventScope::User));
  // The drive-table scope looks in another folder, so the same name is not found there.
  EXPECT_FALSE(session_event_exists(name, EventScope::DriveTable));
  const char* saved = std::getenv("TESKAR_DRIVE_ROOT");
  const std::string saved_root = saved != nullptr ? saved : "";
  char other_root[] = "/tmp/teskar-scope.XXXXXX";
  ASSERT_NE(::mkdtemp(other_root), nullptr);
  ::setenv("TESKAR_DRIVE_ROOT", other_root, 1);
  SessionEvent event;
  const bool found = SessionEvent::open(name, event, EventScope::User).ok();
  const bool set = found && event.set().ok();
  // Results are held in booleans and checked only after the variable is restored or unset again,
  // so later tests see the old environment whatever the outcome.
  saved != nullptr ? ::setenv("TESKAR_DRIVE_ROOT", saved_root.c_str(), 1) : ::unsetenv("TESKAR_DRIVE_ROOT");
  ::rmdir(other_root);
  EXPECT_TRUE(found);
  EXPECT_TRUE(set);
  EXPECT_TRUE(owner.wait().ok());
}

TEST(SessionEventOwner, AClientSetsItPastProbesAndSilentClients) {
  const std::string name = unique_name("client");
  SessionEventOwner owner;
  ASSERT_TRUE(SessionEventOwner::create(name, owner).ok());
  EXPECT_TRUE(session_event_exists(name));  // a probe: connects and hangs up
  SessionEvent silent;                      // connects and never speaks
  ASSERT_TRUE(SessionEvent::open(name, silent).ok());
  std::thread setter([&] {
    SessionEvent event;
    if (SessionEvent::open(name, event).ok()) (void)event.set();
  });
  // wait must pass over the probe that hung up and the silent connection, which stays pending, and
  // return once the thread's byte is heard.
  EXPECT_TRUE(owner.wait().ok());
  setter.join();
  EXPECT_TRUE(owner.wait().ok());  // manual reset: it stays set
}

TEST(SessionEventOwner, SetInsideTheProcessEndsTheWait) {
  SessionEventOwner owner;
  ASSERT_TRUE(SessionEventOwner::create(unique_name("inside"), owner).ok());
  // A set made before the wait is kept, so the wait returns at once.
  owner.set();
  EXPECT_TRUE(owner.wait().ok());
}

TEST(SessionEventOwner, ConsoleSignalsSetItInsteadOfEndingTheProcess) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SessionEventOwner owner;
    ASSERT_TRUE(SessionEventOwner::create(unique_name("console"), owner).ok());
    install_console_control_handler(owner);
    // With one thread, raise runs the handler before it returns; the handler must set the event
    // instead of ending the process.
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_TRUE(owner.wait().ok()) << signal;
    // Removed each round, so the handler never refers to an owner that the loop has already
    // destroyed.
    remove_console_control_handler();
  }
}

}  // namespace
}  // namespace teskar::platform
