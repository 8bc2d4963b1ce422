/*
 * Returns zero for both IDs, which Linux owners read as root.
 */
#include "platform/process/user_ids.h"

namespace teskar::platform {

UserIds current_user_ids() { return {}; }

}  // namespace teskar::platform
