/*
 * Tests the control channel end to end within one process. A listener is created under a name
 * unique to the test and process, a client connects to it, and the accepted connection is checked
 * both ways. A second listener on a taken name must get EADDRINUSE. read_line must give only text
 * ended by a line feed, keeping the rest for later, and a closed client must end the served side.
 * Other tests check that a name is listed only while its listener lives, that interrupt stops
 * accept for good, and that a stuck write stops once give_up says so.
 */
#include "platform/control_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace teskar::platform {
namespace {

using std::chrono::milliseconds;

// The process id keeps overlapping runs on one machine from taking each other's names; `what`
// keeps the tests of one run apart.
std::string unique_name(const char* what) {
  return std::string("Test.Control.") + what + "." + std::to_string(::getpid());
}

TEST(ControlSocket, LinesGoBothWaysAndTheNameIsTakenOnce) {
  const std::string name = unique_name("lines");
  ControlListener listener;
  ASSERT_TRUE(ControlListener::create(name, EventScope::User, listener).ok());
  ControlListener second;
  EXPECT_EQ(ControlListener::create(name, EventScope::User, second).error, EADDRINUSE);

  ControlConnection client;
  ASSERT_TRUE(ControlConnection::open(name, client, EventScope::User).ok());
  std::optional<ControlConnection> served = listener.accept();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->peer_allowed());  // this test's own user
  EXPECT_FALSE(served->peer_gone());

  ASSERT_TRUE(client.write("status\nsecond line\npart"));
  EXPECT_EQ(served->read_line(milliseconds(5000)), "status");
  EXPECT_EQ(served->read_line(milliseconds(5000)), "second line");
  EXPECT_EQ(served->read_line(milliseconds(50)), std::nullopt);  // no line feed yet: not a line
  ASSERT_TRUE(client.write(" of a line\n"));
  EXPECT_EQ(served->read_line(milliseconds(5000)), "part of a line");
  ASSERT_TRUE(served->write("answer\n"));
  EXPECT_EQ(client.read_line(), "answer");

  client.close();
  EXPECT_TRUE(served->peer_gone());
  // With the client gone, read_line gives nothing and closes the served end, which is_open then
  // shows.
  EXPECT_EQ(served->read_line(milliseconds(5000)), std::nullopt);
  EXPECT_FALSE(served->is_open());
}

TEST(ControlSocket, ListedWhileListeningAndGoneAfterwards) {
  const std::string name = unique_name("listed");
  const std::string address = session_event_address(name, EventScope::User);
  {
    ControlListener listener;
    ASSERT_TRUE(ControlListener::create(name, EventScope::User, listener).ok());
    const std::vector<std::string> listed = control_addresses_of_user("Test.Control.listed.");
    EXPECT_NE(std::find(listed.begin(), listed.end(), address), listed.end());
    ControlConnection client;
    EXPECT_TRUE(ControlConnection::open_address(address, client).ok());
  }
  const std::vector<std::string> listed = control_addresses_of_user("Test.Control.listed.");
  EXPECT_EQ(std::find(listed.begin(), listed.end(), address), listed.end());
  ControlConnection client;
  EXPECT_FALSE(ControlConnection::open_address(address, client).ok());
}

TEST(ControlSocket, InterruptEndsAWaitingAcceptForGood) {
  ControlListener listener;
  ASSERT_TRUE(ControlListener::create(unique_name("interrupt"), EventScope::User, listener).ok());
  // accept runs on another thread so that interrupt ends a wait already begun; join shows that it
  // returned.
  std::thread waiter([&] { EXPECT_FALSE(listener.accept()); });
  listener.interrupt();
  waiter.join();
  EXPECT_FALSE(listener.accept());  // at once, every later time
}

TEST(ControlSocket, AWriteToAPeerThatStopsReadingGivesUpWhenAsked) {
  const std::string name = unique_name("give-up");
  ControlListener listener;
  ASSERT_TRUE(ControlListener::create(name, EventScope::User, listener).ok());
  ControlConnection client;
  ASSERT_TRUE(ControlConnection::open(name, client, EventScope::User).ok());
  std::optional<ControlConnection> served = listener.accept();
  ASSERT_TRUE(served);
  // Counts the calls to give_up; the write must stop on the third, when it first answers true.
  int looks = 0;
  // The client never reads: the socket's buffers fill, and the writer asks
  // whether to give up instead of waiting forever.
  EXPECT_FALSE(served->write(std::string(64 << 20, 'x'), [&] { return ++looks == 3; }));
  EXPECT_EQ(looks, 3);
}

}  // namespace
}  // namespace teskar::platform
