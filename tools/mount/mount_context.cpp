/*
 * Builds the one MountContext a mount serves from, and keeps its table of handed-out handles and
 * its shutdown handshake. create_mount_context fills in the pool, the format flag, the mount time
 * and the security descriptor, and context_of gets the context back from the file system's user
 * context in every callback. add_open_file and remove_open_file own each OpenFile through a map
 * keyed by its own address. watch_for_unmount and request_stop_after_unmount each store their own
 * half before they read the other's, so whichever runs second sets the event.
 */
#include "tools/mount/mount_context.h"

#include "lib/core/error.h"
#include "platform/base/clock.h"

namespace teskar::mount {
namespace {

constexpr const char* kPrototypeSecurity = "O:SYG:SYD:(A;;FA;;;WD)";

}  // namespace

std::unique_ptr<MountContext> create_mount_context(std::unique_ptr<Pool> pool, bool v6) {
  auto context = std::make_unique<MountContext>();
  context->pool = std::move(pool);
  context->v6 = v6;
  context->mount_time = platform::system_time_as_filetime();
  if (!fsp::is_success(fsp::make_security_descriptor(kPrototypeSecurity, context->security_descriptor))) {
    throw Error(ErrorCode::Unsupported, "could not create prototype security descriptor");
  }
  return context;
}

MountContext& context_of(fsp::FileSystem& file_system) { return *static_cast<MountContext*>(file_system.user_context); }

OpenFile* add_open_file(MountContext& context, OpenFile file) {
  auto owned = std::make_unique<OpenFile>(std::move(file));
  OpenFile* handed_out = owned.get();
  // The key is the raw pointer given to the platform, so close can find the owning entry, and free
  // it, from that pointer alone.
  context.open_files.emplace(handed_out, std::move(owned));
  return handed_out;
}

void watch_for_unmount(MountContext& context, const platform::SessionEventOwner& event) {
  context.stop_event = &event;
  if (context.unmounted) event.set();
}

void request_stop_after_unmount(MountContext& context) {
  context.unmounted = true;
  if (const platform::SessionEventOwner* event = context.stop_event.load()) event->set();
}

void remove_open_file(MountContext& context, OpenFile* file) { context.open_files.erase(file); }

}  // namespace teskar::mount
