// The Windows side of the session: the named events of the logon session
// and who a process runs as.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/session/named_event.h"
#include "platform/session/session_event_owner.h"
#include "platform/session/windows_user_windows.h"

namespace teskar::platform {
namespace {

TEST(WindowsNamedEvent, LivesInTheSessionNamespaceWhileItsOwnerHoldsIt) {
  const std::string name = "Teskar.Mount.Test" + std::to_string(::GetCurrentProcessId());
  EXPECT_EQ(session_event_address(name), "Local\\" + name);
  EXPECT_FALSE(session_event_exists(name));
  SessionEventOwner owner;
  ASSERT_TRUE(SessionEventOwner::create(name, owner).ok());
  EXPECT_TRUE(session_event_exists(name));
  SessionEventOwner second;
  EXPECT_EQ(SessionEventOwner::create(name, second).error, EADDRINUSE);
  EXPECT_FALSE(second.is_open());
  SessionEvent client;
  ASSERT_TRUE(SessionEvent::open(name, client).ok());
  EXPECT_TRUE(client.set().ok());
  EXPECT_TRUE(owner.wait().ok());  // returns: the client set it
  client.close();
  owner.close();
  EXPECT_FALSE(session_event_exists(name));
  EXPECT_FALSE(SessionEvent::open(name, client).ok());
}

TEST(WindowsUser, AProcessIsNamedAndTrustedByTheUserItRunsAs) {
  struct Case {
    DWORD process_id;
    std::wstring sid;  // what process_user_sid_text gives
    bool trusted;
  };
  const Case cases[] = {
      {::GetCurrentProcessId(), own_user_sid_text(), true},
      {0, L"", false},  // the idle process: never opened, so neither named nor trusted
  };
  ASSERT_EQ(own_user_sid_text().rfind(L"S-1-", 0), 0u);
  for (const Case& c : cases) {
    EXPECT_EQ(process_user_sid_text(c.process_id), c.sid) << c.process_id;
    EXPECT_EQ(process_is_trusted(c.process_id), c.trusted) << c.process_id;
  }
}

}  // namespace
}  // namespace teskar::platform
