#include "platform/fsp/fuse/fuse_hidden_files_linux.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/fsp/dir_info.h"

namespace teskar::fsp {
namespace {

constexpr std::u16string_view kHiddenPrefix = u".fuse_hidden";
constexpr std::string_view kParkedPrefix = ".teskar-removed-";
constexpr std::u16string_view kParkedPrefix16 = u".teskar-removed-";
constexpr std::size_t kHiddenDigits = 16;
constexpr std::size_t kListingBufferSize = 64 * 1024;

bool is_hex_digit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// Whether `name` is `prefix` and sixteen hexadecimal digits.
template <typename Char>
bool is_numbered_name(std::basic_string_view<Char> name, std::basic_string_view<Char> prefix) {
  if (name.size() != prefix.size() + kHiddenDigits || !name.starts_with(prefix)) return false;
  for (Char c : name.substr(prefix.size())) {
    if (!is_hex_digit(static_cast<char16_t>(c))) return false;
  }
  return true;
}

std::u16string child_name(const std::u16string& folder, const std::u16string& name) {
  return folder == u"\\" ? folder + name : folder + u'\\' + name;
}

// Every entry of the folder `folder`, read to the end marker.
NtStatus list_folder(FileSystem& fs, const std::u16string& folder, std::vector<DirInfo>& entries) {
  const FileSystemInterface& table = fs.interface();
  FileContext context = nullptr;
  FileInfo info;
  NtStatus status = table.open(fs, folder.c_str(), kFileDirectoryFile, kFileGenericRead, context, info);
  if (!is_success(status)) return status;
  std::vector<std::uint8_t> buffer(kListingBufferSize);
  std::u16string marker;
  for (bool first = true;; first = false) {
    std::uint32_t filled = 0;
    status = table.read_directory(fs, context, nullptr, first ? nullptr : marker.c_str(), buffer, filled);
    if (!is_success(status)) break;
    DirListing listing = read_dir_buffer(std::span(buffer).first(filled));
    if (listing.ended || listing.entries.empty()) {
      entries.insert(entries.end(), listing.entries.begin(), listing.entries.end());
      break;
    }
    marker = listing.entries.back().file_name;
    entries.insert(entries.end(), listing.entries.begin(), listing.entries.end());
  }
  table.cleanup(fs, context, folder.c_str(), 0);
  table.close(fs, context);
  return status;
}

NtStatus remove_file(FileSystem& fs, const std::u16string& name) {
  const FileSystemInterface& table = fs.interface();
  FileContext context = nullptr;
  FileInfo info;
  NtStatus status = table.open(fs, name.c_str(), kFileNonDirectoryFile, kDeleteAccess, context, info);
  if (!is_success(status)) return status;
  if ((info.file_attributes & kFileAttributeReadOnly) != 0) {
    status = table.set_basic_info(fs, context, info.file_attributes & ~kFileAttributeReadOnly, 0, 0, 0, 0, info);
  }
  if (is_success(status)) status = table.can_delete(fs, context, name.c_str());
  table.cleanup(fs, context, name.c_str(), is_success(status) ? kCleanupDelete : 0);
  table.close(fs, context);
  return status;
}

NtStatus sweep_folder(FileSystem& fs, const std::u16string& folder) {
  std::vector<DirInfo> entries;
  NtStatus status = list_folder(fs, folder, entries);
  for (const DirInfo& entry : entries) {
    if (!is_success(status)) break;
    const std::u16string name = child_name(folder, entry.file_name);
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
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(inode));
  return std::string(kParkedPrefix) + digits;
}

bool is_parked_name(std::string_view name) { return is_numbered_name(name, kParkedPrefix); }
bool is_parked_name(std::u16string_view name) { return is_numbered_name(name, kParkedPrefix16); }

bool is_hidden_leftover_name(std::u16string_view name) { return is_numbered_name(name, kHiddenPrefix); }

NtStatus remove_hidden_leftovers(FileSystem& fs) {
  const FileSystemInterface& table = fs.interface();
  if (table.open == nullptr || table.read_directory == nullptr || table.can_delete == nullptr ||
      table.cleanup == nullptr || table.close == nullptr || table.set_basic_info == nullptr) {
    return kStatusSuccess;
  }
  return sweep_folder(fs, u"\\");
}

}  // namespace teskar::fsp
