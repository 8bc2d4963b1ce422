/*
 * Supplies the Windows texts: program names with their .exe suffix, logon-session wording and
 * messages about the WinFsp DLL, driver, file system and dispatcher.
 */
#include "platform/base/texts.h"

namespace teskar::platform::texts {

const char* const kMountProgram = "teskar-mount.exe";
const char* const kMountProgramMissing = "teskar-mount.exe is missing beside teskarctl.exe";
const char* const kMountProgramNotStarted = "cannot start teskar-mount.exe";
const char* const kSessionLimit = "Mount control is limited to this Windows logon session.";

const char* const kFileSystemUnavailable = "WinFsp DLL or driver is unavailable";
const char* const kFileSystemNotCreated = "could not create WinFsp disk filesystem";
const char* const kDispatcherNotStarted = "could not start WinFsp dispatcher";

}  // namespace teskar::platform::texts
