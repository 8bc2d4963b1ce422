#include "tools/mount/control_service.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "lib/core/error.h"
#include "lib/core/identity_text.h"
#include "lib/files/queries.h"
#include "lib/files/sliced_scrub.h"
#include "lib/layout/degraded_open.h"
#include "lib/layout/pool.h"
#include "platform/base/clock.h"
#include "platform/base/path_text.h"
#include "platform/base/system_error.h"
#include "platform/process/process.h"
#include "platform/session/control_socket.h"
#include "tools/common/control_protocol.h"
#include "tools/common/mount_event.h"
#include "tools/mount/mount_command.h"
#include "tools/mount/mount_context.h"
#include "tools/mount/mount_log.h"

namespace teskar::mount {
namespace control = tools::control;
namespace {

using ScrubAnswer = control::ScrubAnswer;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRequestWait{2000};  // a client that says nothing is dropped
constexpr std::chrono::milliseconds kProgressPause{100};
constexpr std::uint64_t kFiletimeTicksPerSecond = 10'000'000;
constexpr std::int64_t kFiletimeToUnixSeconds = 11'644'473'600;

// Tests stretch a scrub with a pause after every slice (milliseconds), so
// that they can act while it runs.
std::chrono::milliseconds slice_pause() {
  const char* value = std::getenv("TESKAR_TEST_SCRUB_SLICE_PAUSE_MS");
  return std::chrono::milliseconds(value == nullptr ? 0 : std::atoi(value));
}

// Members opened by a relative path are shown from the root: the status is
// read from anywhere.
std::string absolute_path(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(platform::path_from_utf8(name), ec);
  return ec ? name : platform::utf8_of(path.lexically_normal());
}

std::string mode_of(const MountOptions& options) {
  if (options.read_only) return "read-only";
  return options.writeback ? "writeback" : "read-write";
}

// Versions before 5 carry no data checksums: refused as the scrub of the
// members refuses them.
void refuse_unchecked_versions(std::uint32_t version) {
  if (version > 4) return;
  throw Error(ErrorCode::Unsupported, "scrub requires a v5 or v6 pool; v" + std::to_string(version) +
                                          " data blocks carry no checksums to verify");
}


ScrubAnswer answer_of(ScrubAnswer::Kind kind) {
  ScrubAnswer answer;
  answer.kind = kind;
  return answer;
}

std::int64_t unix_now() {
  return static_cast<std::int64_t>(platform::system_time_as_filetime() / kFiletimeTicksPerSecond) -
         kFiletimeToUnixSeconds;
}

}  // namespace

class ControlService {
 public:
  ControlService(MountContext& context, const MountRequest& request) : context_(context), pause_(slice_pause()) {
    const Pool& pool = *context.pool;
    fixed_.target = request.drive;
    fixed_.folder = platform::utf8_of(mount_folder(request.drive));
    fixed_.pool_id = hex_identity(pool.members.front()->pool_id);
    fixed_.version = pool.version();
    for (const auto& member : pool.members) {
      if (member->missing) {
        fixed_.members.push_back({member->size, "", true, hex_identity(member->identity)});
      } else {
        fixed_.members.push_back({member->size, absolute_path(member->device().name()), false, ""});
      }
    }
    fixed_.mode = mode_of(request.options);
    fixed_.process = static_cast<std::uint64_t>(platform::current_process().value);
  }

  platform::Status listen(const tools::MountEvent& channel) {
    return platform::ControlListener::create(channel.name, channel.scope, listener_);
  }

  // Starts the thread that answers; throws std::system_error when it cannot.
  void start() {
    server_ = std::thread([this] { serve(); });
  }

  void stop() {
    stopping_ = true;
    listener_.interrupt();
    if (server_.joinable()) server_.join();
    if (scrubber_.joinable()) scrubber_.join();
    listener_.close();
  }

 private:
  // Answers until stopped. A listener the system fails (out of descriptors,
  // say) waits and listens on; the log says so once for each run of
  // failures.
  void serve() {
    const auto on_failure = [](int error) {
      log_line("control channel cannot accept a client, retrying" + platform::system_error_suffix(error));
    };
    while (std::optional<platform::ControlConnection> client = listener_.accept(on_failure)) {
      answer(std::move(*client));
    }
  }

  void answer(platform::ControlConnection client) {
    if (!client.peer_allowed()) {
      refuse(client, "the mount answers only its own user");
      return;
    }
    const std::optional<std::string> line = client.read_line(kRequestWait);
    const std::optional<control::Request> request = line ? control::decode_request(*line) : std::nullopt;
    if (!request) return refuse(client, "request not understood");
    if (*request == control::Request::Status) {
      [[maybe_unused]] const bool sent =
          client.write(control::encode_status(status()), [this] { return stopping_.load(); });
      return;
    }
    if (scrub_running_) return refuse(client, "a scrub of this pool is already running");
    if (scrubber_.joinable()) scrubber_.join();
    scrub_running_ = true;
    // The client stays here until the thread has it: a thread that cannot
    // start leaves it to be told so.
    auto shared = std::make_shared<platform::ControlConnection>(std::move(client));
    try {
      scrubber_ = std::thread([this, shared] { scrub(*shared); });
    } catch (const std::system_error& e) {
      scrub_running_ = false;
      log_line(std::string("cannot start a scrub: ") + e.what());
      refuse(*shared, std::string("the mount cannot start a scrub now: ") + e.what());
    }
  }

  void refuse(platform::ControlConnection& client, const std::string& why) {
    ScrubAnswer refusal = answer_of(ScrubAnswer::Kind::Refused);
    refusal.message = why;
    [[maybe_unused]] const bool sent = send(client, refusal);
  }

  control::MountStatus status() {
    control::MountStatus s = fixed_;
    const std::uint64_t now = platform::system_time_as_filetime();
    s.uptime_seconds = now > context_.mount_time ? (now - context_.mount_time) / kFiletimeTicksPerSecond : 0;
    const std::uint64_t total = total_bytes(*context_.pool);
    s.free_bytes = available_bytes(*context_.pool);
    s.used_bytes = total > s.free_bytes ? total - s.free_bytes : 0;
    std::lock_guard guard(state_lock_);
    s.last_scrub = last_scrub_;
    return s;
  }

  // How a scrub ended: its status word, and the last line for its client
  // (none when the client has gone).
  struct Outcome {
    std::string status;
    std::optional<ScrubAnswer> last;
  };

  static Outcome failure(bool corrupt, const std::string& message) {
    ScrubAnswer failed = answer_of(ScrubAnswer::Kind::Failed);
    failed.corrupt = corrupt;
    failed.message = message;
    return {corrupt ? "CORRUPT" : "ERROR", failed};
  }

  // Runs one scrub for `client` and records how it ended before the client
  // learns it, so that a scrub the client starts next is never refused as
  // still running.
  void scrub(platform::ControlConnection& client) {
    // A scrub is background work: the threads that answer requests go first
    // when the processors are busy.
    platform::lower_this_thread_priority();
    std::optional<SlicedScrub> scrub;
    Outcome outcome;
    try {
      refuse_unchecked_versions(context_.pool->version());
      scrub.emplace(*context_.pool);
      outcome = run_scrub(*scrub, client);
    } catch (const Error& e) {
      outcome = failure(e.code() == ErrorCode::Corrupted, e.what());
    } catch (const std::exception& e) {
      outcome = failure(false, e.what());
    }
    control::LastScrub result;
    result.status = outcome.status;
    if (scrub) {
      result.verified_blocks = scrub->verified_blocks();
      result.damaged_blocks = scrub->progress().damaged_blocks;
    }
    result.finished = unix_now();
    {
      std::lock_guard guard(state_lock_);
      last_scrub_ = result;
      scrub_running_ = false;
    }
    if (outcome.last) send(client, *outcome.last);  // a client that went meanwhile misses nothing it needs
    client.close();
  }

  // The slices, with the answer lines between them.
  Outcome run_scrub(SlicedScrub& scrub, platform::ControlConnection& client) {
    ScrubAnswer files = answer_of(ScrubAnswer::Kind::Files);
    files.files = scrub.file_count();
    bool sending = send(client, files);
    Clock::time_point last_progress{};
    bool more = true;
    while (sending && more) {
      if (stopping_) {
        Outcome stopped = failure(false, "scrub stopped: the pool is being unmounted");
        stopped.status = "STOPPED";
        return stopped;
      }
      if (client.peer_gone()) return {"STOPPED", std::nullopt};
      more = scrub.step([&](const ScrubIssue& issue) { sending = sending && send(client, issue_answer(issue)); });
      if (Clock::now() - last_progress >= kProgressPause || !more) {
        last_progress = Clock::now();
        ScrubAnswer progress = answer_of(ScrubAnswer::Kind::Progress);
        progress.verified_bytes = scrub.progress().verified_bytes;
        progress.total_bytes = scrub.progress().total_bytes;
        progress.damaged_blocks = scrub.progress().damaged_blocks;
        sending = sending && send(client, progress);
      }
      if (pause_.count() > 0 && more) std::this_thread::sleep_for(pause_);
    }
    if (!sending) return {"STOPPED", std::nullopt};
    ScrubAnswer done = answer_of(ScrubAnswer::Kind::Done);
    done.damaged_blocks = scrub.progress().damaged_blocks;
    if (done.damaged_blocks > 0) return {"DAMAGED", done};
    return {scrub.progress().lost_blocks > 0 ? "LOST" : "CLEAN", done};
  }

  // The answer line of a damaged block, or of an extent on a missing member
  // (a degraded mount's), named as the offline scrub names it.
  ScrubAnswer issue_answer(const ScrubIssue& issue) {
    const bool lost = issue.finding == ScrubFinding::Lost;
    ScrubAnswer answer = answer_of(lost ? ScrubAnswer::Kind::Lost : ScrubAnswer::Kind::Damaged);
    answer.member = issue.member;
    answer.logical = issue.logical;
    answer.physical = issue.physical;
    answer.file = issue.file;
    if (lost) {
      answer.blocks = issue.blocks;
      answer.missing_member = describe_member(*context_.pool, issue.member);
    }
    return answer;
  }

  // Sends one answer line; false when the client has gone or the mount stops.
  bool send(platform::ControlConnection& client, const ScrubAnswer& answer) {
    return client.write(control::encode_scrub_answer(answer), [this] { return stopping_.load(); });
  }

  MountContext& context_;
  const std::chrono::milliseconds pause_;
  control::MountStatus fixed_;  // what never changes while mounted
  platform::ControlListener listener_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> scrub_running_ = false;  // set by the server thread, cleared by the scrubber
  std::thread server_;
  std::thread scrubber_;   // started and joined by the server thread, then by stop()
  std::mutex state_lock_;  // guards last_scrub_
  std::optional<control::LastScrub> last_scrub_;
};

ControlServicePtr start_control_service(MountContext& context, const MountRequest& request, std::ostream& log) {
  if (!platform::control_channels_supported()) return nullptr;
  const std::optional<tools::MountEvent> event = mount_event_of(request.drive);
  ControlServicePtr service(new ControlService(context, request));
  const platform::Status listening =
      event ? service->listen(control::control_channel_of(*event)) : platform::Status{ENOENT};
  if (!listening.ok()) {
    log << "teskar-mount: control channel unavailable (status and online scrub)"
        << platform::system_error_suffix(listening.error) << "\n";
    return nullptr;
  }
  try {
    service->start();
  } catch (const std::system_error& e) {
    // Stopping a service whose thread never ran only closes its listener.
    log << "teskar-mount: control channel unavailable (status and online scrub): cannot start its thread: "
        << e.what() << "\n";
    return nullptr;
  }
  return service;
}

void ControlServiceDeleter::operator()(ControlService* service) const {
  service->stop();
  delete service;
}

void stop_control_service(ControlServicePtr& service) { service.reset(); }

}  // namespace teskar::mount
