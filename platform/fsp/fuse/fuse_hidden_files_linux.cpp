/*
 * Recognizes and builds the names under which files removed while open are kept, and at mount
 * start removes such files through the file system's callbacks. remove_hidden_leftovers first
 * checks that the callbacks it needs are set. It then calls sweep_folder from the root. Each
 * folder's full listing is read before any entry is acted on. Subfolders are descended into, and
 * files with a ".fuse_hidden" name are removed anywhere, parked names only at the root. The first
 * failing status ends the whole sweep and is returned.
 */
#include "platform/fsp/fuse/fuse_hidden_files_linux.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/fsp/dir_info.h"
#include "platform/fsp/fuse/fuse_opened_entry_linux.h"

namespace teskar::fsp {
namespace {

constexpr std::u16string_view kHiddenPrefix = u".fuse_hidden";
constexpr std::string_view kParkedPrefix = ".teskar-removed-";
constexpr std::u16string_view kParkedPrefix16 = u".teskar-removed-";
// Both prefixes take exactly this many digits; parked_name's buffer is one larger for the
// terminator.
constexpr std::size_t kHiddenDigits = 16;

// Either case passes, so "…00AF" matches as well as the lowercase digits parked_name writes.
bool is_hex_digit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// Whether `name` is `prefix` and sixteen hexadecimal digits.
template <typename Char>
bool is_numbered_name(std::basic_string_view<Char> name, std::basic_string_view<Char> prefix) {
  // The length is checked first, so ".teskar-removed-2a" is rejected without scanning its digits.
  if (name.size() != prefix.size() + kHiddenDigits || !name.starts_with(prefix)) return false;
  for (Char c : name.substr(prefix.size())) {
    if (!is_hex_digit(static_cast<char16_t>(c))) return false;
  }
  return true;
}

std::u16string child_name(const std::u16string& folder, const std::u16string& name) {
  // The root is "\\" itself, so its child is "\\f" rather than "\\\\f"; "\\d" with "f" gives
  // "\\d\\f".
  return folder == u"\\" ? folder + name : folder + u'\\' + name;
}

// Every entry of the folder `folder`, read to the end marker.
NtStatus list_folder(FileSystem& fs, const std::u16string& folder, std::vector<DirInfo>& entries) {
  const OpenedEntry opened(fs, folder, kFileDirectoryFile, kFileGenericRead);
  if (!opened.ok()) return opened.status();
  return list_folder(fs, opened.context(), [&](const DirInfo& entry) { entries.push_back(entry); });
}

NtStatus remove_file(FileSystem& fs, const std::u16string& name) {
  OpenedEntry opened(fs, name, kFileNonDirectoryFile, kDeleteAccess);
  return opened.ok() ? delete_entry(fs, opened) : opened.status();
}

// Removes the leftovers in `folder` and its subfolders. The folder's
// listing is read whole before anything in it is removed.
NtStatus sweep_folder(FileSystem& fs, const std::u16string& folder) {
  std::vector<DirInfo> entries;
  // If the listing fails, the loop breaks before its first entry and that status is returned.
  NtStatus status = list_folder(fs, folder, entries);
  for (const DirInfo& entry : entries) {
    // This is tested before each entry, so a failed removal or subfolder sweep stops the remaining
    // entries.
    if (!is_success(status)) break;
    const std::u16string name = child_name(folder, entry.file_name);
    // Directories are descended into whatever their names, and parked names count only directly
    // under the root.
    if ((entry.file_info.file_attributes & kFileAttributeDirectory) != 0) {
      status = sweep_folder(fs, name);
    } else if (is_hidden_leftover_name(entry.file_name) || (folder == u"\\" && is_parked_name(entry.file_name))) {
      status = remove_file(fs, name);
    }
  }
  return status;
}

}  // namespace

std::string parked_name(std::uint64_t inode) {
  char digits[kHiddenDigits + 1];
  // "%016llx" zero-pads to 16 lowercase digits, so 0x2a gives "000000000000002a".
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(inode));
  return std::string(kParkedPrefix) + digits;
}

bool is_parked_name(std::string_view name) { return is_numbered_name(name, kParkedPrefix); }
bool is_parked_name(std::u16string_view name) { return is_numbered_name(name, kParkedPrefix16); }

bool is_hidden_leftover_name(std::u16string_view name) { return is_numbered_name(name, kHiddenPrefix); }

NtStatus remove_hidden_leftovers(FileSystem& fs) {
  const FileSystemInterface& table = fs.interface();
  // If any of these callbacks is missing, nothing is swept and success is returned.
  if (table.open == nullptr || table.read_directory == nullptr || table.can_delete == nullptr ||
      table.cleanup == nullptr || table.close == nullptr || table.set_basic_info == nullptr) {
    return kStatusSuccess;
  }
  return sweep_folder(fs, u"\\");
}

}  // namespace teskar::fsp
