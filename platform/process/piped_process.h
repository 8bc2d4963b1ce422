#pragma once
// A background process whose standard output and error come back to its
// starter through a pipe: the starter shows what it said while waiting for
// it, and hands the rest to the system log when it leaves, so that nothing
// the process says later is lost and no write of it ever fails for want of
// a reader.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/file.h"
#include "platform/process/process.h"

namespace teskar::platform {

class PipedProcess {
 public:
  PipedProcess() = default;
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;
  ~PipedProcess();  // closes the starter's end of the pipe

  // Starts `program` with `args` (the program's path is added as argument
  // 0) in a session of its own, in the root folder (so that it keeps no
  // other folder busy), with standard input from /dev/null and standard
  // output and error into the pipe. It inherits the caller's environment and
  // no other open files. On failure nothing was started.
  static Status start(const std::filesystem::path& program, const std::vector<std::string>& args,
                      PipedProcess& started);

  ProcessHandle handle() const { return handle_; }

  // Appends to `text` what the process has written and not yet been read,
  // without waiting for more.
  void read_available(std::string& text);

  // Starts a background copy of the calling program, in a session of its
  // own, that writes every further line of the process's output to the
  // system log under `tag` until the output ends, then exits; closes the
  // starter's end. What read_available returned before is not logged again.
  Status relay_to_system_log(const std::string& tag);

 private:
  ProcessHandle handle_;
  int output_ = -1;
};

}  // namespace teskar::platform
