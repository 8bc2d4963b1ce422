#pragma once
// One member of a pool: the fields of its header and the device it lives on.

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/core/coding.h"
#include "lib/core/member_device.h"

namespace teskar {

struct ManifestEntry {
  Identity identity{};
  std::uint64_t size = 0;

  bool operator==(const ManifestEntry&) const = default;
};

// The list of (member identity, member size) in index order that every
// header from version 3 on carries.
using PoolManifest = std::vector<ManifestEntry>;

enum class Hooks { Disabled, Enabled };

// A traced write or flush, numbered for the crash-test hooks when it is
// issued and performed later, possibly on another thread.
struct TracedOperation {
  enum class Kind { Write, Flush };

  Kind kind = Kind::Flush;
  std::uint64_t offset = 0;  // writes only
  ConstByteSpan data;        // writes only; must stay live until performed
  std::uint64_t number = 0;  // set by PoolMember::number_traced; 0: not counted

  static TracedOperation write(std::uint64_t offset, ConstByteSpan data) { return {Kind::Write, offset, data, 0}; }
  static TracedOperation flush() { return {Kind::Flush, 0, {}, 0}; }
};

class PoolMember {
 public:
  PoolMember(std::unique_ptr<MemberDevice> device, Hooks hooks)
      : device_(std::move(device)), hooks_(hooks) {}

  Identity pool_id{};
  Identity identity{};
  std::uint8_t index = 0;
  std::uint64_t size = 0;
  std::uint8_t count = 2;  // 2 until a header has been read
  PoolManifest manifest;
  std::uint64_t features = 0;  // version 7: the header's feature bits
  // A stand-in for a member that a degraded open could not find: its header
  // fields come from the manifest of the members present, and every read of
  // its device fails. Such a pool is never writable.
  bool missing = false;

  MemberDevice& device() { return *device_; }
  bool hooks_enabled() const { return hooks_ == Hooks::Enabled; }

  // Reads exactly `buffer.size()` bytes at `offset`. Reads are never traced.
  void read(std::uint64_t offset, ByteSpan buffer) { device_->read(offset, buffer.data(), buffer.size()); }

  // The only road by which durable writes and flushes of versions 4 to 6
  // reach the device: each runs inside the crash-test hooks when enabled.
  void traced_write(std::uint64_t offset, ConstByteSpan buffer);
  void traced_flush();

  // The two halves of a traced operation, for operations issued together on
  // several members and performed on each member's own thread. number_traced
  // gives `op` its number (when hooks are enabled); perform_traced traces it,
  // performs it and honours the crash point. A device is used by one thread
  // at a time: the caller of perform_traced owes that.
  // number_traced throws Error(Unsupported) for an invalid hook configuration
  // before anything is performed; perform_traced passes device failures on.
  void number_traced(TracedOperation& op);
  void perform_traced(const TracedOperation& op);

 private:
  std::unique_ptr<MemberDevice> device_;
  Hooks hooks_;
};

}  // namespace teskar
