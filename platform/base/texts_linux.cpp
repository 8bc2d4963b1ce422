/*
 * Supplies the Linux texts: the mount program's bare file name and messages about the FUSE
 * library, device, file system and dispatcher.
 */
#include "platform/base/texts.h"

namespace teskar::platform::texts {

const char* const kMountProgram = "teskar-mount";
const char* const kMountProgramMissing = "teskar-mount is missing beside teskarctl";
const char* const kMountProgramNotStarted = "cannot start teskar-mount";
const char* const kSessionLimit = "Mount control is limited to this user's session.";

const char* const kFileSystemUnavailable = "FUSE library or device is unavailable";
const char* const kFileSystemNotCreated = "could not create FUSE file system";
const char* const kDispatcherNotStarted = "could not start FUSE dispatcher";

}  // namespace teskar::platform::texts
