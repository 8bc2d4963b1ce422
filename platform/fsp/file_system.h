#pragma once
// The file-system object (FSP_FILE_SYSTEM) and the calls that bring it to
// life and take it down again: create, set the mount point, start and stop
// the dispatcher, remove the mount point, delete. The interface names no
// operating-system type; the Linux host serves the callback table through
// FUSE (file_system_linux.cpp).
//
// Life of a mounted file system, in this order: load_platform, create,
// set_mount_point, start_dispatcher, ... stop_dispatcher, remove_mount_point,
// and destroying the object (delete). Destroying it takes the remaining steps
// of that list itself. Between start and stop the callbacks run on the
// dispatcher's threads; none runs after stop_dispatcher returns.
//
// What every host does alike (the checks of create's arguments, and taking
// the file system down on destruction) is file_system.cpp; each host's file
// makes and drives its own Host.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsp/file_system_interface.h"

namespace teskar::fsp {

// The device path of a disk file system, the only kind this host makes.
inline constexpr std::u16string_view kDiskDevicePath = u"WinFsp.Disk";

// The stand-in for loading WinFsp: checks that the platform's file-system
// device can be opened and its library is usable. kStatusSuccess or
// kStatusNotSupported.
NtStatus load_platform();

// The system error behind the last load_platform, FileSystem::create or
// set_mount_point of this thread that failed because of one; 0 when it
// failed for another reason or succeeded. An errno value on Linux; on
// Windows the Win32 error of WinFsp's status, or the status itself when it
// has none (system_error_suffix shows either).
int last_system_error();

// Whether this platform's host calls FileSystemInterface::await_changes
// before it answers a request (the Linux host does; WinFsp has no such
// call, so a file system there must make changes durable in the callbacks).
bool host_awaits_changes();

// Whether this platform's host serves Linux metadata (VolumeParams::
// posix_metadata): owners and permission bits that the kernel checks for
// each caller. Elsewhere (WinFsp) callers get Windows rules, under which a
// read-only file cannot be deleted.
bool host_checks_permission_bits();

// The platform's opaque form of the security descriptor written as `sddl`
// (ConvertStringSecurityDescriptorToSecurityDescriptorW). Fails with
// kStatusInvalidParameter for an empty string.
NtStatus make_security_descriptor(std::string_view sddl, std::vector<std::uint8_t>& descriptor);

// How the host presents a mount to the system, beyond the volume parameters.
struct HostOptions {
  bool allow_other = false;  // users other than the mounting one may use the mount
  std::string fsname;        // the source the mount table and df show; empty: "teskar"
  // The system's page cache holds written data until the file is synced,
  // closed or written back, and hands it over in large requests. Every
  // request the file system receives is still durable when it returns.
  bool writeback = false;
  // The kernel's mount flags noexec, nosuid and nodev.
  bool no_exec = false;
  bool no_suid = false;
  bool no_dev = false;
};

class FileSystem {
 public:
  // An object that only carries the table and the user context: its
  // callbacks can be called directly, but it cannot be mounted. Tests use it.
  explicit FileSystem(const FileSystemInterface& interface);
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  ~FileSystem();  // FspFileSystemDelete

  // FspFileSystemCreate: a file system that can be mounted. Fails with
  // kStatusInvalidParameter for another device path or parameter version,
  // or with the status of the platform's failure; `file_system` is then empty.
  static NtStatus create(std::u16string_view device_path, const VolumeParams& params,
                         const FileSystemInterface& interface, std::unique_ptr<FileSystem>& file_system,
                         const HostOptions& host_options = {});

  // Mounts the file system on drive `mount_point` ("L:", any case): the
  // folder of that drive letter, created when missing; or on the existing
  // folder `mount_point` names when it is an absolute path ("/mnt/pool"). A
  // folder that is a live mount point fails (EBUSY) and keeps its mount; a
  // dead mount of this file system on it (its server was killed) is detached
  // first. Files that handles removed while open left behind when a server
  // died are removed before the mount. The platform's requests then wait for
  // the dispatcher.
  NtStatus set_mount_point(std::u16string_view mount_point);

  // Starts serving requests on `thread_count` threads (0: the platform's
  // choice). REQUIRES: mounted.
  NtStatus start_dispatcher(std::uint32_t thread_count);

  // Stops serving requests: returns once every callback in progress has
  // returned, and every handle the platform still held has been cleaned up
  // and closed. Requests that arrive later wait until the mount point goes.
  // With the writeback option, the pages the system still holds are written
  // first, while requests are still served.
  void stop_dispatcher();

  // Unmounts. Requests still waiting, and open files, fail from then on.
  void remove_mount_point();

  const FileSystemInterface& interface() const { return interface_; }

  // The file system's user context (FSP_FILE_SYSTEM::UserContext), owned by
  // whoever set it.
  void* user_context = nullptr;

 private:
  struct Host;  // the platform's side; absent on objects made by the constructor
  // Frees a Host where its type is complete: in the host's own file.
  struct HostDeleter {
    void operator()(Host* host) const;
  };

  // Makes this object's Host for `params` and `host_options`; fails with the
  // status of the platform's failure, host_ then left empty. REQUIRES:
  // create's checks of `params` passed.
  NtStatus attach_host(const VolumeParams& params, const HostOptions& host_options);

  FileSystemInterface interface_;
  std::unique_ptr<Host, HostDeleter> host_;
};

}  // namespace teskar::fsp
