#pragma once
// The few message texts and file names that name a piece of the platform
// itself (its file-system driver, its programs' file names, its notion of a
// session, its privileges), so that the tools print the platform's own.

namespace teskar::platform::texts {

// The file name of the mount program beside teskarctl.
extern const char* const kMountProgram;
extern const char* const kMountProgramMissing;    // teskarctl mount: the program is not beside teskarctl
extern const char* const kMountProgramNotStarted; // teskarctl mount: starting it failed
extern const char* const kSessionLimit;           // teskarctl usage: whom mount control reaches

extern const char* const kFileSystemUnavailable;  // teskar-mount: the file-system platform cannot be loaded
extern const char* const kFileSystemNotCreated;   // teskar-mount: the file system could not be created
extern const char* const kDispatcherNotStarted;   // teskar-mount: its dispatcher could not be started

}  // namespace teskar::platform::texts
