#pragma once
// The callback table of a file system (FSP_FILE_SYSTEM_INTERFACE) with the
// slots this system knows, and the flags the platform passes to them.
//
// Names are WinFsp-style: UTF-16, zero-terminated, beginning with a
// backslash, with backslashes between components; a name may be missing
// (null). A file context is the pointer a Create or Open stored, handed back
// unchanged until Close. An empty slot makes the platform refuse the request.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsp/records.h"
#include "platform/fsp/status.h"

namespace teskar::fsp {

class FileSystem;

using FileContext = void*;

// Create options (the NtCreateFile flags the callbacks look at).
inline constexpr std::uint32_t kFileDirectoryFile = 0x00000001;
inline constexpr std::uint32_t kFileNonDirectoryFile = 0x00000040;
inline constexpr std::uint32_t kFileDeleteOnClose = 0x00001000;

// Granted access bits.
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;
inline constexpr std::uint32_t kDeleteAccess = 0x00010000;

// Cleanup flags.
inline constexpr std::uint32_t kCleanupDelete = 0x01;

// A new entry of a file system that keeps Linux metadata (make_node).
struct NodeRequest {
  std::uint32_t reparse_tag = 0;  // 0: a file, or a folder with `directory`
  bool directory = false;
  std::uint32_t permissions = 0;  // the 12 low mode bits
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t device = 0;
  std::string_view link_target;  // symbolic links: the bytes readlink gives
  // The caller's umask, for the file system to apply (a folder's default
  // ACL replaces it); 0 when the permissions come masked already.
  std::uint32_t umask = 0;
};

// The values of set_ownership that keep a field.
inline constexpr std::uint32_t kKeepPermissions = 0xFFFFFFFF;
inline constexpr std::uint32_t kKeepOwner = 0xFFFFFFFF;

// How set_xattr treats an attribute that exists or not.
enum class XattrWrite { CreateOrReplace, CreateOnly, ReplaceOnly };

struct FileSystemInterface {
  NtStatus (*get_volume_info)(FileSystem& fs, VolumeInfo& volume_info) = nullptr;
  NtStatus (*set_volume_label)(FileSystem& fs, const char16_t* label, VolumeInfo& volume_info) = nullptr;
  // `file_attributes`, `size` and `security_descriptor` may each be null.
  NtStatus (*get_security_by_name)(FileSystem& fs, const char16_t* file_name, std::uint32_t* file_attributes,
                                   std::uint8_t* security_descriptor, std::size_t* size) = nullptr;
  NtStatus (*create)(FileSystem& fs, const char16_t* file_name, std::uint32_t create_options,
                     std::uint32_t granted_access, std::uint32_t file_attributes,
                     const std::uint8_t* security_descriptor, std::uint64_t allocation_size, FileContext& file_context,
                     FileInfo& file_info) = nullptr;
  NtStatus (*open)(FileSystem& fs, const char16_t* file_name, std::uint32_t create_options,
                   std::uint32_t granted_access, FileContext& file_context, FileInfo& file_info) = nullptr;
  NtStatus (*overwrite)(FileSystem& fs, FileContext file_context, std::uint32_t file_attributes,
                        bool replace_file_attributes, std::uint64_t allocation_size, FileInfo& file_info) = nullptr;
  void (*cleanup)(FileSystem& fs, FileContext file_context, const char16_t* file_name, std::uint32_t flags) = nullptr;
  void (*close)(FileSystem& fs, FileContext file_context) = nullptr;
  NtStatus (*read)(FileSystem& fs, FileContext file_context, std::span<std::uint8_t> buffer, std::uint64_t offset,
                   std::uint32_t& bytes_transferred) = nullptr;
  NtStatus (*write)(FileSystem& fs, FileContext file_context, std::span<const std::uint8_t> buffer,
                    std::uint64_t offset, bool write_to_end_of_file, bool constrained_io,
                    std::uint32_t& bytes_transferred, FileInfo& file_info) = nullptr;
  // `file_context` and `file_info` may be null.
  NtStatus (*flush)(FileSystem& fs, FileContext file_context, FileInfo* file_info) = nullptr;
  NtStatus (*get_file_info)(FileSystem& fs, FileContext file_context, FileInfo& file_info) = nullptr;
  NtStatus (*set_basic_info)(FileSystem& fs, FileContext file_context, std::uint32_t file_attributes,
                             std::uint64_t creation_time, std::uint64_t last_access_time, std::uint64_t last_write_time,
                             std::uint64_t change_time, FileInfo& file_info) = nullptr;
  NtStatus (*set_file_size)(FileSystem& fs, FileContext file_context, std::uint64_t new_size, bool set_allocation_size,
                            FileInfo& file_info) = nullptr;
  NtStatus (*can_delete)(FileSystem& fs, FileContext file_context, const char16_t* file_name) = nullptr;
  NtStatus (*rename)(FileSystem& fs, FileContext file_context, const char16_t* file_name, const char16_t* new_file_name,
                     bool replace_if_exists) = nullptr;
  // `size` and `security_descriptor` may be null.
  NtStatus (*get_security)(FileSystem& fs, FileContext file_context, std::uint8_t* security_descriptor,
                           std::size_t* size) = nullptr;
  NtStatus (*set_security)(FileSystem& fs, FileContext file_context, std::uint32_t security_information,
                           const std::uint8_t* modification_descriptor) = nullptr;
  // `pattern` and `marker` may be null. Fills `buffer` with add_dir_info.
  NtStatus (*read_directory)(FileSystem& fs, FileContext file_context, const char16_t* pattern, const char16_t* marker,
                             std::span<std::uint8_t> buffer, std::uint32_t& bytes_transferred) = nullptr;
  // Called once the dispatcher has stopped: `normally` when stop_dispatcher
  // stopped it, false when the mount went away by other means (the Linux
  // host: an unmount from outside).
  void (*dispatcher_stopped)(FileSystem& fs, bool normally) = nullptr;

  // Linux additions, which WinFsp has no slot for; each may be empty.
  // The bytes the file's data occupies on the volume (holes take none).
  NtStatus (*get_allocated_size)(FileSystem& fs, FileContext file_context, std::uint64_t& bytes) = nullptr;
  // The bytes writes can still use: the free size plus space that the file
  // system frees when a write needs it.
  NtStatus (*get_available_size)(FileSystem& fs, std::uint64_t& bytes) = nullptr;
  // Returns once the changes the calling thread made through the callbacks
  // above are durable. A host that calls it before it answers each request
  // (host_awaits_changes) lets the file system answer its callbacks before
  // their changes are durable and gather the changes of concurrent requests
  // into shared commits.
  NtStatus (*await_changes)(FileSystem& fs) = nullptr;
  // Renames the file `file_context` (named `file_name`) onto the existing
  // file `new_file_name`, which handles hold open: that one moves to
  // `parked_name` and stays readable through them. Both moves are one change.
  NtStatus (*replace_parking)(FileSystem& fs, FileContext file_context, const char16_t* file_name,
                              const char16_t* new_file_name, const char16_t* parked_name) = nullptr;

  // The current name of the file whose index number (a stable file ID) is
  // `index_number`, so that the kernel's file handles outlive its caches
  // and remounts; kStatusObjectNameNotFound once the file is gone. Only file
  // systems whose index numbers are never given to another file fill it.
  NtStatus (*name_of_index)(FileSystem& fs, std::uint64_t index_number, std::u16string& name) = nullptr;

  // File systems that keep Linux metadata (VolumeParams::posix_metadata).
  // Makes `file_name` and opens it as create does (write access).
  NtStatus (*make_node)(FileSystem& fs, const char16_t* file_name, const NodeRequest& node, FileContext& file_context,
                        FileInfo& file_info) = nullptr;
  // kKeepPermissions and kKeepOwner keep a field; the change time is now.
  NtStatus (*set_ownership)(FileSystem& fs, FileContext file_context, std::uint32_t permissions, std::uint32_t owner,
                            std::uint32_t group, FileInfo& file_info) = nullptr;
  NtStatus (*read_link)(FileSystem& fs, FileContext file_context, std::string& target) = nullptr;
  // Extended attributes by full name ("user.x"); a missing one gives
  // kStatusNonexistentEaEntry.
  NtStatus (*get_xattr)(FileSystem& fs, FileContext file_context, std::string_view name,
                        std::vector<std::uint8_t>& value) = nullptr;
  NtStatus (*set_xattr)(FileSystem& fs, FileContext file_context, std::string_view name,
                        std::span<const std::uint8_t> value, XattrWrite how) = nullptr;
  NtStatus (*list_xattrs)(FileSystem& fs, FileContext file_context, std::vector<std::string>& names) = nullptr;
  NtStatus (*remove_xattr)(FileSystem& fs, FileContext file_context, std::string_view name) = nullptr;

  // Reparse points, streams, GetDirInfoByName, Control, SetDelete, CreateEx,
  // OverwriteEx and Windows extended attributes have no slot here.
};

}  // namespace teskar::fsp
