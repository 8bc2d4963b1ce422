#pragma once
// teskar-mount's file-system callbacks: each request of the platform turned
// into the library's queries and operations on the context's pool, its
// results and failures into NTSTATUS values and file-information records.
// The pool keeps every change durable itself; the callbacks cache nothing
// but one OpenFile per handle.
//
// The file system's user context must point to a MountContext. Every
// callback but GetSecurity holds the context's mutex for its whole run.

#include "platform/fsp/file_system_interface.h"

namespace teskar::mount {

// The table: GetVolumeInfo, GetSecurityByName, Create, Open, Overwrite,
// Cleanup, Close, Read, Write, Flush, GetFileInfo, SetBasicInfo, SetFileSize,
// CanDelete, Rename, GetSecurity, ReadDirectory and DispatcherStopped, and
// the host's additions GetAllocatedSize and GetAvailableSize. SetVolumeLabel
// and SetSecurity stay empty.
fsp::FileSystemInterface mount_callbacks();

// The table's parts, one per file.
void add_open_callbacks(fsp::FileSystemInterface& table);  // Create, Open, Overwrite, Cleanup, Close, CanDelete, Rename
// Read, Write, Flush, GetFileInfo, SetBasicInfo, SetFileSize, GetAllocatedSize
void add_io_callbacks(fsp::FileSystemInterface& table);
// GetVolumeInfo, GetSecurityByName, GetSecurity, GetAvailableSize, DispatcherStopped
void add_volume_callbacks(fsp::FileSystemInterface& table);
void add_directory_callbacks(fsp::FileSystemInterface& table);  // ReadDirectory
// MakeNode, SetOwnership, ReadLink and the extended attributes (pools that
// keep Linux metadata; elsewhere they answer kStatusNotSupported)
void add_posix_callbacks(fsp::FileSystemInterface& table);

}  // namespace teskar::mount
