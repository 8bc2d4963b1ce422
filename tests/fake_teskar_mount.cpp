// Stands in for teskar-mount in tests of teskarctl's managed mounts. It
// writes what it was given and how it was started to standard output (which
// teskarctl sends to the drive's log), then acts as FAKE_TESKAR_MOUNT says:
//   "exit:N"  exits with N at once, never ready;
//   "ready"   creates the drive's mount-control event, waits until a client
//             sets it (at most 60 seconds), removes it and exits with 0.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/support/event_owner.h"

namespace {

void describe_start(int argc, char** argv) {
  std::cout << "args:";
  for (int i = 1; i < argc; ++i) std::cout << " " << argv[i];
  std::error_code ec;
  std::cout << "\nstdin: " << std::filesystem::read_symlink("/proc/self/fd/0", ec).string()
            << "\nsession leader: " << (::getsid(0) == ::getpid() ? "yes" : "no") << "\npid: " << ::getpid()
            << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  describe_start(argc, argv);
  const char* mode_variable = std::getenv("FAKE_TESKAR_MOUNT");
  const std::string mode = mode_variable != nullptr ? mode_variable : "";
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode != "ready" || argc < 2) return 99;
  teskar::testing::EventOwner event(std::string("Teskar.Mount.") + argv[1][0]);
  const int signal = event.wait_until_set(60000);
  std::cout << "stop request: " << signal << std::endl;
  return signal == 1 ? 0 : 98;
}
