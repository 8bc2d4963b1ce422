#pragma once
// The mount's control channel: answers status and scrub requests
// (tools/common/control_protocol.h) on a thread of its own while the file
// system serves. A scrub runs on a further thread, one at a time, and takes
// the pool's mutex only slice by slice, so the mount keeps serving.

#include <memory>
#include <ostream>

namespace teskar::mount {

struct MountContext;
struct MountRequest;
class ControlService;

// Stops the service (as stop_control_service does) and frees it.
struct ControlServiceDeleter {
  void operator()(ControlService* service) const;
};
using ControlServicePtr = std::unique_ptr<ControlService, ControlServiceDeleter>;

// Starts answering on the control channel beside the mount's event. Call
// once the mount is ready (its event exists). `context` and `log` must
// outlive the service. Never throws: when the channel cannot be made, a
// line on `log` says so and the mount serves without it (nothing returned).
ControlServicePtr start_control_service(MountContext& context, const MountRequest& request, std::ostream& log);

// Stops answering and ends a running scrub, whose client is told that the
// pool is being unmounted; returns once both threads have ended. Call
// before the file system is taken down. Does nothing for an empty pointer.
void stop_control_service(ControlServicePtr& service);

}  // namespace teskar::mount
