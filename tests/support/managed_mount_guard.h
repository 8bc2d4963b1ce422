#pragma once
// A teskar-mount process that teskarctl started, which is not the test's own
// child: ended by force if it is still there when the guard goes, and its
// mount taken off the folder.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/mount_process.h"

namespace teskar::testing {

class ManagedMountGuard {
 public:
  explicit ManagedMountGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ManagedMountGuard(const ManagedMountGuard&) = delete;
  ManagedMountGuard& operator=(const ManagedMountGuard&) = delete;
  ~ManagedMountGuard() {
    if (pid_ > 0 && ::kill(pid_, 0) == 0) {
      ::kill(pid_, SIGINT);
      for (int k = 0; k < 1500 && ::kill(pid_, 0) == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
    }
    force_unmount(folder_);
  }
  // Takes the process id from teskarctl's "mounted at L: (process N)".
  void watch(const std::string& report) {
    const std::size_t at = report.find("(process ");
    if (at != std::string::npos) pid_ = std::atoi(report.c_str() + at + 9);
  }

 private:
  std::filesystem::path folder_;
  int pid_ = 0;
};

}  // namespace teskar::testing
