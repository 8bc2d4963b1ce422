/*
 * Creates folders with mode 0700, which the umask can only narrow. Checks that an existing one is
 * a real folder of this user that neither group nor others may write.
 */
#include "platform/session/private_folder_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace teskar::platform {

void make_private_folder(const std::filesystem::path& folder) {
  // Only ENOENT, a missing parent, leads on. For /a/b with /a missing: the first mkdir fails, /a
  // is made, then /a/b.
  if (::mkdir(folder.c_str(), 0700) == 0 || errno != ENOENT) return;
  const std::filesystem::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return;
  make_private_folder(parent);
  ::mkdir(folder.c_str(), 0700);
}

void require_private_folder(const std::filesystem::path& folder, std::string_view what) {
  struct stat st {};
  // lstat does not follow a link, so a link fails the S_ISDIR test below.
  if (::lstat(folder.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(std::string(what) + " " + folder.string() +
                             " is not a folder of this user that only this user may change");
  }
}

}  // namespace teskar::platform
