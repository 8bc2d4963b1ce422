/*
 * Exercises the control channel end to end within one process, under EventScope::User. It covers
 * lines split across writes, one listener per name, several clients in turn, a client that leaves
 * before it is met, listing of addresses, interrupt, and a write that gives up. Names carry the
 * process id, so concurrent runs do not collide.
 */
#include "platform/session/control_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"

namespace teskar::platform {
namespace {

using std::chrono::milliseconds;

std::string unique_name(const char* what) {
  return std::string("Test.Control.") + what + "." + std::to_string(current_process().value);
}

TEST(ControlSocket, LinesGoBothWaysAndTheNameIsTakenOnce) {
  const std::string name = unique_name("lines");
  ControlListener listener;
  ASSERT_TRUE(ControlListener::create(name, EventScope::User, listener).ok());

  ControlConnection client;
  ASSERT_TRUE(ControlConnection::open(name, client, EventScope::User).ok());
  std::optional<ControlConnection> served = listener.accept();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->peer_allowed());  // this test's own user
  // The client is open and nothing has closed, so the served end sees no hang-up.
  EXPECT_FALSE(served->peer_gone());

  ASSERT_TRUE(client.write("status\nsecond line\npart"));
  EXPECT_EQ(served->read_line(milliseconds(5000)), "status");
  EXPECT_EQ(served->read_line(milliseconds(5000)), "second line");
  // The 50 ms read times out with "part" still buffered. The connection stays open, so the next
  // read joins it with " of a line".
  EXPECT_EQ(served->read_line(milliseconds(50)), std::nullopt);  // no line feed yet: not a line
  ASSERT_TRUE(client.write(" of a line\n"));
  EXPECT_EQ(served->read_line(milliseconds(5000)), "part of a line");
  ASSERT_TRUE(served->write("answer\n"));
  EXPECT_EQ(client.read_line(), "answer");

  client.close();
  EXPECT_TRUE(served->peer_gone());
  // The peer's close makes read_line return nothing and close the served end.
  EXPECT_EQ(served->read_line(milliseconds(5000)), std::nullopt);
  EXPECT_FALSE(served->is_open());

  ControlListener second;
  // A name that is still listened on cannot be taken over by a second listener.
  EXPECT_EQ(ControlListener::create(name, EventScope::User, second).error, EADDRINUSE);
  listener.close();  // the name is free again
  EXPECT_TRUE(ControlListener::create(name, EventScope::User, second).ok());
}

TEST(ControlSocket, ClientsOneAfterAnotherAndAtOnceEachGetTheirOwnAnswer) {
  const std::string name = unique_name("clients");
  ControlListener listener;
  ASSERT_TRUE(ControlListener::create(name, EventScope::User, listener).ok());
  // Two clients connected at once, then a third after both have gone: each
  // is met by its own connection, in the order they came.
  for (const int round : {0, 1}) {
    const int count = round == 0 ? 2 : 1;
    std::vector<ControlConnection> clients(count);
    std::vector<ControlConnection> served;
    for (int k = 0; k < count; ++k) {
      ASSERT_TRUE(ControlConnection::open(name, clients[k], EventScope::User).ok()) << round << " " << k;
      // Each open is followed by its own accept, so served[k] is the connection of clients[k].
      std::optional<ControlConnection> connection = listener.accept();
      ASSERT_TRUE(connection) << round << " " << k;
      served.push_back(std::move(*connection));
    }
    // Serving in reverse order shows that each served connection carries its own client's line,
    // not merely the next one sent.
    for (int k = count - 1; k >= 0; --k) {
      const std::string text = "client " + std::to_string(round) + "." + std::to_string(k);
      ASSERT_TRUE(clients[k].write(text + "\n"));
      EXPECT_EQ(served[k].read_line(milliseconds(5000)), text);
      ASSERT_TRUE(served[k].write("answer to " + text + "\n"));
    }
    for (int k = 0; k < count; ++k) {
      EXPECT_EQ(clients[k].read_line(milliseconds(5000)), "answer to client " + std::to_string(round) + "." +
                                                              std::to_string(k));
    }
  }
}

TEST(ControlSocket, AClientThatLeavesBeforeItIsMetDoesNotHoldUpTheNext) {
  const std::string name = unique_name("leaves");
  ControlListener listener;
  ASSERT_TRUE(ControlListener::create(name, EventScope::User, listener).ok());
  // The server answers the first request it hears, whichever connection it
  // comes over; the one that left has none.
  std::thread server([&] {
    for (int k = 0; k < 2; ++k) {
      std::optional<ControlConnection> served = listener.accept();
      // accept returns nothing once interrupt() is called, which lets the join below end even if
      // no hello came.
      if (!served) return;
      // The connection of the client that already left ends at once with no line, so the loop goes
      // on to the next accept.
      if (served->read_line(milliseconds(5000)) == "hello") {
        served->write("met\n");
        return;
      }
    }
  });
  {
    ControlConnection gone;
    ASSERT_TRUE(ControlConnection::open(name, gone, EventScope::User).ok());
  }
  ControlConnection client;
  const bool opened = ControlConnection::open(name, client, EventScope::User).ok();
  EXPECT_TRUE(opened);
  if (opened && client.write("hello\n")) {
    EXPECT_EQ(client.read_line(milliseconds(5000)), "met");
  }
  // If the server has already returned, the interrupt byte simply stays unread.
  listener.interrupt();
  server.join();
}

TEST(ControlSocket, ListedWhileListeningAndGoneAfterwards) {
  const std::string name = unique_name("listed");
  const std::string address = control_channel_address(name, EventScope::User);
  {
    ControlListener listener;
    ASSERT_TRUE(ControlListener::create(name, EventScope::User, listener).ok());
    // The prefix covers every name this test makes, whatever the process id.
    const std::vector<std::string> listed = control_addresses_of_user("Test.Control.listed.");
    EXPECT_NE(std::find(listed.begin(), listed.end(), address), listed.end());
    ControlConnection client;
    EXPECT_TRUE(ControlConnection::open_address(address, client).ok());
    EXPECT_EQ(client.foreign_owner(), "");  // its own user listens
  }
  const std::vector<std::string> listed = control_addresses_of_user("Test.Control.listed.");
  EXPECT_EQ(std::find(listed.begin(), listed.end(), address), listed.end());
  ControlConnection client;
  const Status gone = ControlConnection::open_address(address, client);
  EXPECT_GT(gone.error, 0);  // a system error: nobody listens, which is not a foreign listener
  EXPECT_EQ(client.foreign_owner(), "");
}

TEST(ControlSocket, InterruptEndsAWaitingAcceptForGood) {
  ControlListener listener;
  ASSERT_TRUE(ControlListener::create(unique_name("interrupt"), EventScope::User, listener).ok());
  // The thread's accept may begin before or after interrupt(); either way it returns nothing,
  // since the wake stays set.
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
  int looks = 0;
  // The client never reads: the socket's buffers fill, and the writer asks
  // whether to give up instead of waiting forever.
  EXPECT_FALSE(served->write(std::string(64 << 20, 'x'), [&] { return ++looks == 3; }));
  // give_up is not asked again after it said to stop.
  EXPECT_EQ(looks, 3);
}

}  // namespace
}  // namespace teskar::platform
