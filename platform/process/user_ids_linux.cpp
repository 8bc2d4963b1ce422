/*
 * Returns the process's real user and group IDs.
 */
#include "platform/process/user_ids.h"

#include <unistd.h>

namespace teskar::platform {

UserIds current_user_ids() { return {::getuid(), ::getgid()}; }

}  // namespace teskar::platform
