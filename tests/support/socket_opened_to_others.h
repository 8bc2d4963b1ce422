#pragma once
// Lets every user reach a socket file of a drive root's event folder while
// it lives: the test folder, the drive root and its ".events" folder become
// searchable by all, the socket writable by all. Tests use it to show that
// an event's owner or a channel's listener refuses other users itself, past
// the folders that normally keep them out. Owner-only modes come back when
// it goes.

#include <filesystem>
#include <initializer_list>

namespace teskar::testing {

class SocketOpenedToOthers {
 public:
  SocketOpenedToOthers(const std::filesystem::path& drive_root, const std::filesystem::path& socket)
      : folders_{drive_root.parent_path(), drive_root, drive_root / ".events"} {
    namespace fs = std::filesystem;
    for (const fs::path& folder : folders_) fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(socket, fs::perms::all);
  }
  SocketOpenedToOthers(const SocketOpenedToOthers&) = delete;
  SocketOpenedToOthers& operator=(const SocketOpenedToOthers&) = delete;
  ~SocketOpenedToOthers() {
    std::error_code ec;
    for (const std::filesystem::path& folder : folders_) {
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    }
  }

 private:
  std::filesystem::path folders_[3];
};

}  // namespace teskar::testing
