// The file-system object on WinFsp: the callback table is handed to
// winfsp-x64.dll through a table of WinFsp-shaped functions that turn its
// records into this layer's and call the callbacks as they are.

#include <windows.h>
#include <sddl.h>

#undef interface  // objbase.h's, should a header bring it in

#include <algorithm>
#include <cstring>

#include "platform/fsp/file_system.h"
#include "platform/fsp/winfsp/winfsp_library_windows.h"

namespace teskar::fsp {
namespace {

namespace w = teskar::winfsp;

// Each WinFsp callback finds its FileSystem through UserContext. attach_host sets it to `this`
// right after FspFileSystemCreate succeeds, and start_dispatcher can only run later, once a mount
// point is set, so no callback sees it unset.
FileSystem& owner(w::FSP_FILE_SYSTEM* native) { return *static_cast<FileSystem*>(native->UserContext); }

// The system error behind the last failed create or set_mount_point of this
// thread (last_system_error).
thread_local int last_error = 0;

// The Win32 error a kernel status stands for (ERROR_MR_MID_NOT_FOUND when
// none), by RtlNtStatusToDosError: ntdll.dll, in every process, exports it
// without an import library, and the programs import only the system's
// common DLLs.
ULONG win32_error_of(w::NTSTATUS status) {
  using Translate = ULONG(WINAPI*)(w::NTSTATUS);
  // The lookup runs once, on the first call, under the language's thread-safe static
  // initialisation; every later call reuses the pointer, which stays null if the export is not
  // found.
  static const Translate translate = [] {
    const FARPROC address = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError");
    return reinterpret_cast<Translate>(reinterpret_cast<void*>(address));
  }();
  // Without the export every status counts as having no Win32 error, so failed_with keeps the raw
  // status instead.
  return translate != nullptr ? translate(status) : ERROR_MR_MID_NOT_FOUND;
}

// Keeps the system error a failed WinFsp status stands for: its Win32 error,
// or the status itself when it has none. Returns the status.
NtStatus failed_with(w::NTSTATUS status) {
  // A status with a Win32 counterpart is kept as that error, for example STATUS_ACCESS_DENIED
  // (0xC0000022) as ERROR_ACCESS_DENIED (5); one without is kept as the status itself, which is
  // negative as an int for 0xC0000000 errors.
  const ULONG error = win32_error_of(status);
  last_error = error == ERROR_MR_MID_NOT_FOUND ? static_cast<int>(status) : static_cast<int>(error);
  return static_cast<NtStatus>(status);
}

// On Windows wchar_t is a 16-bit UTF-16 unit, so WinFsp's names are handed to the callbacks in
// place, without a copy.
const char16_t* name_of(PWSTR name) { return reinterpret_cast<const char16_t*>(name); }

// Every WinFsp field is copied; `posix` has no place in WinFsp's record and is dropped.
void put(const FileInfo& from, w::FSP_FSCTL_FILE_INFO* to) {
  to->FileAttributes = from.file_attributes;
  to->ReparseTag = from.reparse_tag;
  to->AllocationSize = from.allocation_size;
  to->FileSize = from.file_size;
  to->CreationTime = from.creation_time;
  to->LastAccessTime = from.last_access_time;
  to->LastWriteTime = from.last_write_time;
  to->ChangeTime = from.change_time;
  to->IndexNumber = from.index_number;
  to->HardLinks = from.hard_links;
  to->EaSize = from.ea_size;
}

void put(const VolumeInfo& from, w::FSP_FSCTL_VOLUME_INFO* to) {
  to->TotalSize = from.total_size;
  to->FreeSize = from.free_size;
  // The label length is in bytes: it is halved to units and capped at the capacity. For example,
  // 70 bytes give 35 units, capped to 32, so 64 bytes and 32 units reach WinFsp; an odd 7 bytes
  // give 3 units.
  const std::size_t units = std::min<std::size_t>(from.volume_label_length / 2, kVolumeLabelCapacity);
  to->VolumeLabelLength = static_cast<UINT16>(units * 2);
  std::copy_n(from.volume_label.begin(), units, reinterpret_cast<char16_t*>(to->VolumeLabel));
}

// The callbacks run with this layer's records; the results are copied into
// WinFsp's. An empty slot of the table is never reached: its WinFsp slot is
// left empty too.
w::NTSTATUS on_get_volume_info(w::FSP_FILE_SYSTEM* native, w::FSP_FSCTL_VOLUME_INFO* volume_info) {
  // The record is copied back even when the callback fails, so WinFsp then sees whatever the
  // callback left in `info` on top of its zero defaults.
  FileSystem& fs = owner(native);
  VolumeInfo info;
  const NtStatus status = fs.interface().get_volume_info(fs, info);
  put(info, volume_info);
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_get_security_by_name(w::FSP_FILE_SYSTEM* native, PWSTR file_name, PUINT32 file_attributes,
                              PSECURITY_DESCRIPTOR descriptor, SIZE_T* size) {
  FileSystem& fs = owner(native);
  // `bytes` carries the buffer's capacity in and the descriptor's size out, through a std::size_t
  // the callback's signature takes; a null `size` reaches the callback as null and nothing is
  // written back.
  std::size_t bytes = size != nullptr ? *size : 0;
  const NtStatus status = fs.interface().get_security_by_name(
      fs, name_of(file_name), reinterpret_cast<std::uint32_t*>(file_attributes),
      static_cast<std::uint8_t*>(descriptor), size != nullptr ? &bytes : nullptr);
  if (size != nullptr) *size = bytes;
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_create(w::FSP_FILE_SYSTEM* native, PWSTR file_name, UINT32 create_options, UINT32 granted_access,
                UINT32 file_attributes, PSECURITY_DESCRIPTOR descriptor, UINT64 allocation_size, PVOID* context,
                w::FSP_FSCTL_FILE_INFO* file_info) {
  FileSystem& fs = owner(native);
  FileInfo info;
  // `*context` is passed as the callback's reference, so the context the callback makes lands
  // directly in WinFsp's slot for the new open.
  const NtStatus status =
      fs.interface().create(fs, name_of(file_name), create_options, granted_access, file_attributes,
                            static_cast<const std::uint8_t*>(descriptor), allocation_size, *context, info);
  put(info, file_info);
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_open(w::FSP_FILE_SYSTEM* native, PWSTR file_name, UINT32 create_options, UINT32 granted_access,
              PVOID* context, w::FSP_FSCTL_FILE_INFO* file_info) {
  FileSystem& fs = owner(native);
  FileInfo info;
  // As in on_create, the callback writes the opened file's context straight into WinFsp's slot.
  const NtStatus status = fs.interface().open(fs, name_of(file_name), create_options, granted_access, *context, info);
  put(info, file_info);
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_overwrite(w::FSP_FILE_SYSTEM* native, PVOID context, UINT32 file_attributes, BOOLEAN replace,
                   UINT64 allocation_size, w::FSP_FSCTL_FILE_INFO* file_info) {
  FileSystem& fs = owner(native);
  FileInfo info;
  // WinFsp's BOOLEAN becomes a bool by comparing with zero, here and in the other callbacks.
  const NtStatus status = fs.interface().overwrite(fs, context, file_attributes, replace != 0, allocation_size, info);
  put(info, file_info);
  return static_cast<w::NTSTATUS>(status);
}

// Cleanup and Close report nothing, so these return nothing to WinFsp either.
VOID on_cleanup(w::FSP_FILE_SYSTEM* native, PVOID context, PWSTR file_name, ULONG flags) {
  FileSystem& fs = owner(native);
  fs.interface().cleanup(fs, context, name_of(file_name), flags);
}

VOID on_close(w::FSP_FILE_SYSTEM* native, PVOID context) {
  FileSystem& fs = owner(native);
  fs.interface().close(fs, context);
}

w::NTSTATUS on_read(w::FSP_FILE_SYSTEM* native, PVOID context, PVOID buffer, UINT64 offset, ULONG length,
              PULONG transferred) {
  FileSystem& fs = owner(native);
  std::uint32_t moved = 0;
  // The callback sees WinFsp's buffer as a span of `length` bytes; the transferred count is
  // reported whatever the status.
  const NtStatus status =
      fs.interface().read(fs, context, {static_cast<std::uint8_t*>(buffer), length}, offset, moved);
  *transferred = moved;
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_write(w::FSP_FILE_SYSTEM* native, PVOID context, PVOID buffer, UINT64 offset, ULONG length,
               BOOLEAN to_end, BOOLEAN constrained, PULONG transferred, w::FSP_FSCTL_FILE_INFO* file_info) {
  FileSystem& fs = owner(native);
  std::uint32_t moved = 0;
  FileInfo info;
  // `to_end` and `constrained` pass through unchanged; it is up to the callback to give them
  // meaning.
  const NtStatus status = fs.interface().write(fs, context, {static_cast<const std::uint8_t*>(buffer), length},
                                               offset, to_end != 0, constrained != 0, moved, info);
  *transferred = moved;
  put(info, file_info);
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_flush(w::FSP_FILE_SYSTEM* native, PVOID context, w::FSP_FSCTL_FILE_INFO* file_info) {
  FileSystem& fs = owner(native);
  FileInfo info;
  // WinFsp may pass no record; the callback then gets null too, and nothing is copied back.
  const NtStatus status = fs.interface().flush(fs, context, file_info != nullptr ? &info : nullptr);
  if (file_info != nullptr) put(info, file_info);
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_get_file_info(w::FSP_FILE_SYSTEM* native, PVOID context, w::FSP_FSCTL_FILE_INFO* file_info) {
  FileSystem& fs = owner(native);
  FileInfo info;
  const NtStatus status = fs.interface().get_file_info(fs, context, info);
  put(info, file_info);
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_set_basic_info(w::FSP_FILE_SYSTEM* native, PVOID context, UINT32 attributes, UINT64 creation,
                        UINT64 access, UINT64 write_time, UINT64 change, w::FSP_FSCTL_FILE_INFO* file_info) {
  FileSystem& fs = owner(native);
  FileInfo info;
  // Attribute and time values, including "no change" markers, reach the callback as WinFsp gave
  // them; their meaning is the callback's matter.
  const NtStatus status =
      fs.interface().set_basic_info(fs, context, attributes, creation, access, write_time, change, info);
  put(info, file_info);
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_set_file_size(w::FSP_FILE_SYSTEM* native, PVOID context, UINT64 new_size, BOOLEAN allocation,
                       w::FSP_FSCTL_FILE_INFO* file_info) {
  FileSystem& fs = owner(native);
  FileInfo info;
  const NtStatus status = fs.interface().set_file_size(fs, context, new_size, allocation != 0, info);
  put(info, file_info);
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_can_delete(w::FSP_FILE_SYSTEM* native, PVOID context, PWSTR file_name) {
  FileSystem& fs = owner(native);
  return static_cast<w::NTSTATUS>(fs.interface().can_delete(fs, context, name_of(file_name)));
}

w::NTSTATUS on_rename(w::FSP_FILE_SYSTEM* native, PVOID context, PWSTR file_name, PWSTR new_file_name, BOOLEAN replace) {
  FileSystem& fs = owner(native);
  return static_cast<w::NTSTATUS>(
      fs.interface().rename(fs, context, name_of(file_name), name_of(new_file_name), replace != 0));
}

w::NTSTATUS on_get_security(w::FSP_FILE_SYSTEM* native, PVOID context, PSECURITY_DESCRIPTOR descriptor, SIZE_T* size) {
  FileSystem& fs = owner(native);
  std::size_t bytes = size != nullptr ? *size : 0;
  // Same in/out size handling as on_get_security_by_name.
  const NtStatus status = fs.interface().get_security(fs, context, static_cast<std::uint8_t*>(descriptor),
                                                      size != nullptr ? &bytes : nullptr);
  if (size != nullptr) *size = bytes;
  return static_cast<w::NTSTATUS>(status);
}

w::NTSTATUS on_read_directory(w::FSP_FILE_SYSTEM* native, PVOID context, PWSTR pattern, PWSTR marker, PVOID buffer,
                        ULONG length, PULONG transferred) {
  FileSystem& fs = owner(native);
  // The callback fills WinFsp's buffer directly and reports how many bytes it used.
  std::uint32_t filled = 0;
  // add_dir_info lays its records out as WinFsp's directory records.
  const NtStatus status = fs.interface().read_directory(fs, context, name_of(pattern), name_of(marker),
                                                        {static_cast<std::uint8_t*>(buffer), length}, filled);
  *transferred = filled;
  return static_cast<w::NTSTATUS>(status);
}

VOID on_dispatcher_stopped(w::FSP_FILE_SYSTEM* native, BOOLEAN normally) {
  FileSystem& fs = owner(native);
  // `normally` tells the callback whether the dispatcher stopped on its own terms.
  fs.interface().dispatcher_stopped(fs, normally != 0);
}

// WinFsp's table with a slot for each callback the file system has.
w::FSP_FILE_SYSTEM_INTERFACE native_table(const FileSystemInterface& table) {
  // The table starts zeroed, so WinFsp slots with no counterpart here stay null.
  w::FSP_FILE_SYSTEM_INTERFACE native{};
  if (table.get_volume_info) native.GetVolumeInfo = on_get_volume_info;
  if (table.get_security_by_name) native.GetSecurityByName = on_get_security_by_name;
  if (table.create) native.Create = on_create;
  if (table.open) native.Open = on_open;
  if (table.overwrite) native.Overwrite = on_overwrite;
  if (table.cleanup) native.Cleanup = on_cleanup;
  if (table.close) native.Close = on_close;
  if (table.read) native.Read = on_read;
  if (table.write) native.Write = on_write;
  if (table.flush) native.Flush = on_flush;
  if (table.get_file_info) native.GetFileInfo = on_get_file_info;
  if (table.set_basic_info) native.SetBasicInfo = on_set_basic_info;
  if (table.set_file_size) native.SetFileSize = on_set_file_size;
  if (table.can_delete) native.CanDelete = on_can_delete;
  if (table.rename) native.Rename = on_rename;
  if (table.get_security) native.GetSecurity = on_get_security;
  if (table.read_directory) native.ReadDirectory = on_read_directory;
  if (table.dispatcher_stopped) native.DispatcherStopped = on_dispatcher_stopped;
  return native;
}

w::FSP_FSCTL_VOLUME_PARAMS native_params(const VolumeParams& params) {
  w::FSP_FSCTL_VOLUME_PARAMS native{};
  // WinFsp reads the structure's size from Version.
  native.Version = sizeof(w::FSP_FSCTL_VOLUME_PARAMS);
  native.SectorSize = params.sector_size;
  native.SectorsPerAllocationUnit = params.sectors_per_allocation_unit;
  native.MaxComponentLength = params.max_component_length;
  native.VolumeCreationTime = params.volume_creation_time;
  native.VolumeSerialNumber = params.volume_serial_number;
  native.TransactTimeout = params.transact_timeout;
  native.IrpTimeout = params.irp_timeout;
  native.IrpCapacity = params.irp_capacity;
  native.FileInfoTimeout = params.file_info_timeout;
  native.CaseSensitiveSearch = params.case_sensitive_search;
  native.CasePreservedNames = params.case_preserved_names;
  native.UnicodeOnDisk = params.unicode_on_disk;
  native.PersistentAcls = params.persistent_acls;
  native.ReparsePoints = params.reparse_points;
  native.NamedStreams = params.named_streams;
  native.HardLinks = params.hard_links;
  native.ExtendedAttributes = params.extended_attributes;
  native.ReadOnlyVolume = params.read_only_volume;
  native.UmFileContextIsUserContext2 = params.um_file_context_is_user_context2;
  // The arrays start zeroed, so a copied name is followed by zero units. Longer names are cut
  // silently: a 200-unit prefix keeps its first 191 units, a 20-unit name its first 15.
  std::copy_n(params.prefix.begin(), std::min<std::size_t>(params.prefix.size(), 191),
              reinterpret_cast<char16_t*>(native.Prefix));
  std::copy_n(params.file_system_name.begin(), std::min<std::size_t>(params.file_system_name.size(), 15),
              reinterpret_cast<char16_t*>(native.FileSystemName));
  return native;
}

}  // namespace

// The WinFsp side of one FileSystem. The two flags enforce the call order: a mount point once,
// then the dispatcher, each stop a no-op unless its step is active.
struct FileSystem::Host {
  const w::Library* library = nullptr;
  // WinFsp keeps a pointer to this table, so it lives in the heap-allocated Host for as long as
  // `native`.
  w::FSP_FILE_SYSTEM_INTERFACE table{};  // WinFsp keeps a pointer to it
  w::FSP_FILE_SYSTEM* native = nullptr;
  bool mounted = false;
  bool dispatching = false;

  // The destructor only deletes the WinFsp object; stopping the dispatcher and removing the mount
  // point are separate calls, tracked by the flags.
  ~Host() {
    if (native != nullptr) library->FspFileSystemDelete(native);
  }
};

// Thread-local: a thread sees only the error of its own last create or set_mount_point.
int last_system_error() { return last_error; }

bool host_awaits_changes() { return false; }

bool host_checks_permission_bits() { return false; }

// Loading the library leaves no system error behind; a missing library becomes
// kStatusNotSupported.
NtStatus load_platform() {
  last_error = 0;
  return w::load_library() != nullptr ? kStatusSuccess : kStatusNotSupported;
}

NtStatus make_security_descriptor(std::string_view sddl, std::vector<std::uint8_t>& descriptor) {
  if (sddl.empty()) return kStatusInvalidParameter;
  // Each byte is widened to one wide character, which keeps ASCII text unchanged.
  const std::wstring text(sddl.begin(), sddl.end());  // SDDL is ASCII
  PSECURITY_DESCRIPTOR converted = nullptr;
  ULONG size = 0;
  // A text the system cannot convert yields kStatusInvalidParameter; its system error is not kept
  // in last_error.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &converted, &size)) {
    return kStatusInvalidParameter;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(converted);
  // The converter hands back its own allocation, so the bytes are copied out before LocalFree
  // releases it.
  descriptor.assign(bytes, bytes + size);
  ::LocalFree(converted);
  return kStatusSuccess;
}

void FileSystem::HostDeleter::operator()(Host* host) const { delete host; }

NtStatus FileSystem::attach_host(const VolumeParams& params, const HostOptions&) {
  last_error = 0;
  const w::Library* library = w::load_library();
  if (library == nullptr) return kStatusNotSupported;
  // Until the release below, the unique_ptr owns the Host, so a failed create destroys it with
  // `native` still null and nothing to delete.
  auto host = std::make_unique<Host>();
  host->library = library;
  host->table = native_table(interface_);
  const w::FSP_FSCTL_VOLUME_PARAMS native = native_params(params);
  std::wstring device(w::kDiskDeviceName);
  const w::NTSTATUS status = library->FspFileSystemCreate(device.data(), &native, &host->table, &host->native);
  // A failed create keeps its system error for last_system_error and returns the WinFsp status.
  if (status != 0) return failed_with(status);
  // UserContext is set before the host is published, so every later callback can find this
  // FileSystem.
  host->native->UserContext = this;
  // host_ uses HostDeleter, so ownership moves by release and reset rather than by assignment.
  host_.reset(host.release());
  return kStatusSuccess;
}

NtStatus FileSystem::set_mount_point(std::u16string_view mount_point) {
  last_error = 0;
  // Without a host, or once mounted, this fails with last_error left at 0.
  if (!host_ || host_->mounted) return kStatusInvalidParameter;
  // Units are widened one to one; the call takes a mutable string, hence the copy.
  std::wstring point(mount_point.begin(), mount_point.end());
  const w::NTSTATUS status = host_->library->FspFileSystemSetMountPoint(host_->native, point.data());
  if (status != 0) return failed_with(status);
  host_->mounted = true;
  return kStatusSuccess;
}

NtStatus FileSystem::start_dispatcher(std::uint32_t thread_count) {
  // The dispatcher needs a mounted host and starts only once.
  if (!host_ || !host_->mounted || host_->dispatching) return kStatusInvalidParameter;
  const w::NTSTATUS status = host_->library->FspFileSystemStartDispatcher(host_->native, thread_count);
  // A failed start returns WinFsp's status as is; unlike create and set_mount_point, it does not
  // touch last_error.
  if (status != 0) return static_cast<NtStatus>(status);
  host_->dispatching = true;
  return kStatusSuccess;
}

void FileSystem::stop_dispatcher() {
  // A no-op unless a dispatcher is running, so calling it twice is harmless.
  if (!host_ || !host_->dispatching) return;
  host_->library->FspFileSystemStopDispatcher(host_->native);
  host_->dispatching = false;
}

void FileSystem::remove_mount_point() {
  // A no-op unless a mount point is set; afterwards set_mount_point may be called again.
  if (!host_ || !host_->mounted) return;
  host_->library->FspFileSystemRemoveMountPoint(host_->native);
  host_->mounted = false;
}

}  // namespace teskar::fsp
