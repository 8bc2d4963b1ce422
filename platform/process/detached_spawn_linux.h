#pragma once
// Starting a program detached from its starter, shared by the background
// processes teskarctl starts and the piped teskar-mount the mount helper
// starts: input from /dev/null, output and errors to one descriptor, no other
// descriptor of the caller handed on (even one it inherited without
// close-on-exec: a background process must not hold a pipe its starter's
// starter waits on), and a session of its own.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace teskar::platform {

// Starts `program` with `args`, its output and errors going to `output`
// (which the caller keeps and closes); with `in_root`, in the folder "/".
// Returns 0 and the process in `pid`, or posix_spawn's error number.
inline int spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args, int output,
                          bool in_root, pid_t& pid) {
  std::vector<std::string> strings{program.string()};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // posix_spawn's file actions and attributes, released however the start ends.
  struct Setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    Setup() {
      posix_spawn_file_actions_init(&actions);
      posix_spawnattr_init(&attributes);
    }
    ~Setup() {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    int prepare(int out, bool root) {
      if (int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
      if (int rc = posix_spawn_file_actions_adddup2(&actions, out, 1)) return rc;
      if (int rc = posix_spawn_file_actions_adddup2(&actions, out, 2)) return rc;
      if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return rc;
      if (root) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&actions, "/")) return rc;
      }
      return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
  } setup;
  if (const int rc = setup.prepare(output, in_root)) return rc;
  return ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
}

}  // namespace teskar::platform
