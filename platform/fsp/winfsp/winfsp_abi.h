#pragma once
// The records and entry points of WinFsp's user-mode library
// (winfsp-x64.dll) that the Windows host uses, declared by this project from
// WinFsp's published API reference: its type and field names, its layout on
// x64. Only the fields and callback slots the host reads or fills are named;
// the rest keep their room. The sizes and offsets below are part of WinFsp's
// binary interface and must not change.

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace teskar::winfsp {

using NTSTATUS = LONG;

// FSP_FSCTL_VOLUME_PARAMS: what FspFileSystemCreate is told about the volume.
// Its size is also the Version the host passes.
struct FSP_FSCTL_VOLUME_PARAMS {
  UINT16 Version;
  UINT16 SectorSize;
  UINT16 SectorsPerAllocationUnit;
  UINT16 MaxComponentLength;
  UINT64 VolumeCreationTime;
  UINT32 VolumeSerialNumber;
  UINT32 TransactTimeout;
  UINT32 IrpTimeout;
  UINT32 IrpCapacity;
  UINT32 FileInfoTimeout;
  UINT32 CaseSensitiveSearch : 1;
  UINT32 CasePreservedNames : 1;
  UINT32 UnicodeOnDisk : 1;
  UINT32 PersistentAcls : 1;
  UINT32 ReparsePoints : 1;
  UINT32 ReparsePointsAccessCheck : 1;
  UINT32 NamedStreams : 1;
  UINT32 HardLinks : 1;
  UINT32 ExtendedAttributes : 1;
  UINT32 ReadOnlyVolume : 1;
  UINT32 PostCleanupWhenModifiedOnly : 1;
  UINT32 PassQueryDirectoryPattern : 1;
  UINT32 AlwaysUseDoubleBuffering : 1;
  UINT32 PassQueryDirectoryFileName : 1;
  UINT32 FlushAndPurgeOnCleanup : 1;
  UINT32 DeviceControl : 1;
  UINT32 UmFileContextIsUserContext2 : 1;
  UINT32 UmFileContextIsFullContext : 1;
  UINT32 UmReservedFlags : 14;  // further flags, all left 0 by this host
  WCHAR Prefix[192];
  WCHAR FileSystemName[16];
  UINT32 AdditionalFlags;  // the second flag word (timeout validity and later flags), left 0
  UINT32 VolumeInfoTimeout;
  UINT32 DirInfoTimeout;
  UINT32 SecurityTimeout;
  UINT32 StreamInfoTimeout;
  UINT32 EaTimeout;
  UINT32 FsextControlCode;
  UINT32 Reserved32[1];
  UINT64 Reserved64[2];
};
static_assert(sizeof(FSP_FSCTL_VOLUME_PARAMS) == 504);
static_assert(offsetof(FSP_FSCTL_VOLUME_PARAMS, VolumeCreationTime) == 8);
static_assert(offsetof(FSP_FSCTL_VOLUME_PARAMS, FileInfoTimeout) == 32);
static_assert(offsetof(FSP_FSCTL_VOLUME_PARAMS, Prefix) == 40);
static_assert(offsetof(FSP_FSCTL_VOLUME_PARAMS, FileSystemName) == 424);

// The flag bits of the word at offset 36, in WinFsp's order (bit 0 first).
inline constexpr UINT32 kCaseSensitiveSearchBit = 1u << 0;
inline constexpr UINT32 kUmFileContextIsUserContext2Bit = 1u << 16;

// FSP_FSCTL_VOLUME_INFO: the answer to GetVolumeInfo.
struct FSP_FSCTL_VOLUME_INFO {
  UINT64 TotalSize;
  UINT64 FreeSize;
  UINT16 VolumeLabelLength;  // bytes
  WCHAR VolumeLabel[32];
};
static_assert(sizeof(FSP_FSCTL_VOLUME_INFO) == 88);
static_assert(offsetof(FSP_FSCTL_VOLUME_INFO, VolumeLabel) == 18);

// FSP_FSCTL_FILE_INFO: a file's metadata, as most callbacks return it.
struct FSP_FSCTL_FILE_INFO {
  UINT32 FileAttributes;
  UINT32 ReparseTag;
  UINT64 AllocationSize;
  UINT64 FileSize;
  UINT64 CreationTime;
  UINT64 LastAccessTime;
  UINT64 LastWriteTime;
  UINT64 ChangeTime;
  UINT64 IndexNumber;
  UINT32 HardLinks;
  UINT32 EaSize;
};
static_assert(sizeof(FSP_FSCTL_FILE_INFO) == 72);
static_assert(offsetof(FSP_FSCTL_FILE_INFO, AllocationSize) == 8);
static_assert(offsetof(FSP_FSCTL_FILE_INFO, IndexNumber) == 56);

// FSP_FSCTL_DIR_INFO: one entry of a ReadDirectory buffer, the name's
// UTF-16 units following the record; Size counts both.
struct FSP_FSCTL_DIR_INFO {
  UINT16 Size;
  FSP_FSCTL_FILE_INFO FileInfo;
  UINT8 Padding[24];
  // WCHAR FileNameBuf[] follows
};
static_assert(sizeof(FSP_FSCTL_DIR_INFO) == 104);
static_assert(offsetof(FSP_FSCTL_DIR_INFO, FileInfo) == 8);

struct FSP_FILE_SYSTEM;

// FSP_FILE_SYSTEM_INTERFACE: the callback table, 64 pointer slots. The
// slots after ReadDirectory that this host leaves empty keep their room.
struct FSP_FILE_SYSTEM_INTERFACE {
  NTSTATUS (*GetVolumeInfo)(FSP_FILE_SYSTEM* FileSystem, FSP_FSCTL_VOLUME_INFO* VolumeInfo);
  NTSTATUS (*SetVolumeLabelW)(FSP_FILE_SYSTEM* FileSystem, PWSTR VolumeLabel, FSP_FSCTL_VOLUME_INFO* VolumeInfo);
  NTSTATUS (*GetSecurityByName)(FSP_FILE_SYSTEM* FileSystem, PWSTR FileName, PUINT32 PFileAttributes,
                                PSECURITY_DESCRIPTOR SecurityDescriptor, SIZE_T* PSecurityDescriptorSize);
  NTSTATUS (*Create)(FSP_FILE_SYSTEM* FileSystem, PWSTR FileName, UINT32 CreateOptions, UINT32 GrantedAccess,
                     UINT32 FileAttributes, PSECURITY_DESCRIPTOR SecurityDescriptor, UINT64 AllocationSize,
                     PVOID* PFileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Open)(FSP_FILE_SYSTEM* FileSystem, PWSTR FileName, UINT32 CreateOptions, UINT32 GrantedAccess,
                   PVOID* PFileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Overwrite)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, UINT32 FileAttributes,
                        BOOLEAN ReplaceFileAttributes, UINT64 AllocationSize, FSP_FSCTL_FILE_INFO* FileInfo);
  VOID (*Cleanup)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName, ULONG Flags);
  VOID (*Close)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext);
  NTSTATUS (*Read)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PVOID Buffer, UINT64 Offset, ULONG Length,
                   PULONG PBytesTransferred);
  NTSTATUS (*Write)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PVOID Buffer, UINT64 Offset, ULONG Length,
                    BOOLEAN WriteToEndOfFile, BOOLEAN ConstrainedIo, PULONG PBytesTransferred,
                    FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Flush)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*GetFileInfo)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*SetBasicInfo)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, UINT32 FileAttributes,
                           UINT64 CreationTime, UINT64 LastAccessTime, UINT64 LastWriteTime, UINT64 ChangeTime,
                           FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*SetFileSize)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, UINT64 NewSize,
                          BOOLEAN SetAllocationSize, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*CanDelete)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName);
  NTSTATUS (*Rename)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR FileName, PWSTR NewFileName,
                     BOOLEAN ReplaceIfExists);
  NTSTATUS (*GetSecurity)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PSECURITY_DESCRIPTOR SecurityDescriptor,
                          SIZE_T* PSecurityDescriptorSize);
  NTSTATUS (*SetSecurity)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, SECURITY_INFORMATION SecurityInformation,
                          PSECURITY_DESCRIPTOR ModificationDescriptor);
  NTSTATUS (*ReadDirectory)(FSP_FILE_SYSTEM* FileSystem, PVOID FileContext, PWSTR Pattern, PWSTR Marker,
                            PVOID Buffer, ULONG Length, PULONG PBytesTransferred);
  // ResolveReparsePoints, GetReparsePoint, SetReparsePoint,
  // DeleteReparsePoint, GetStreamInfo, GetDirInfoByName, Control, SetDelete,
  // CreateEx, OverwriteEx, GetEa, SetEa and Obsolete0: empty here.
  PVOID UnusedSlots[13];
  VOID (*DispatcherStopped)(FSP_FILE_SYSTEM* FileSystem, BOOLEAN Normally);
  PVOID Reserved[31];
};
static_assert(sizeof(FSP_FILE_SYSTEM_INTERFACE) == 64 * sizeof(void*));
static_assert(offsetof(FSP_FILE_SYSTEM_INTERFACE, Create) == 3 * sizeof(void*));
static_assert(offsetof(FSP_FILE_SYSTEM_INTERFACE, ReadDirectory) == 18 * sizeof(void*));
static_assert(offsetof(FSP_FILE_SYSTEM_INTERFACE, DispatcherStopped) == 32 * sizeof(void*));

// FSP_FILE_SYSTEM: the file-system object WinFsp allocates. The host reads
// and writes UserContext only; the leading fields are named to place it and
// Interface.
struct FSP_FILE_SYSTEM {
  UINT16 Version;
  PVOID UserContext;
  WCHAR VolumeName[256];
  HANDLE VolumeHandle;
  PVOID EnterOperation;
  PVOID LeaveOperation;
  PVOID Operations[22];
  const FSP_FILE_SYSTEM_INTERFACE* Interface;
  // The dispatcher's and mount's state follow; WinFsp owns them.
};
static_assert(offsetof(FSP_FILE_SYSTEM, UserContext) == 8);
static_assert(offsetof(FSP_FILE_SYSTEM, VolumeName) == 16);
static_assert(offsetof(FSP_FILE_SYSTEM, Interface) == 728);

// The entry points the host binds by name.
using FspFileSystemCreate_t = NTSTATUS (*)(PWSTR DevicePath, const FSP_FSCTL_VOLUME_PARAMS* VolumeParams,
                                           const FSP_FILE_SYSTEM_INTERFACE* Interface,
                                           FSP_FILE_SYSTEM** PFileSystem);
using FspFileSystemDelete_t = VOID (*)(FSP_FILE_SYSTEM* FileSystem);
using FspFileSystemSetMountPoint_t = NTSTATUS (*)(FSP_FILE_SYSTEM* FileSystem, PWSTR MountPoint);
using FspFileSystemRemoveMountPoint_t = VOID (*)(FSP_FILE_SYSTEM* FileSystem);
using FspFileSystemStartDispatcher_t = NTSTATUS (*)(FSP_FILE_SYSTEM* FileSystem, ULONG ThreadCount);
using FspFileSystemStopDispatcher_t = VOID (*)(FSP_FILE_SYSTEM* FileSystem);

// The device path of a disk file system.
inline constexpr wchar_t kDiskDeviceName[] = L"WinFsp.Disk";

}  // namespace teskar::winfsp
