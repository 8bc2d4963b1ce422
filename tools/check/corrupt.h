#pragma once
// The checker's two classes of failure. `Corrupt` says that the inspected
// structures are inconsistent or damaged (status CORRUPT, exit 3); every
// other exception (file-system failures as plain runtime errors, the
// library's `Error` from the post-repair open, a write attempted on a
// read-only member, allocation failure) is reported as status ERROR, exit 1.
// `Corrupt` derives from neither `Error` nor any other class of the library,
// so that a library failure can never pass for corruption.

#include <stdexcept>
#include <string>
#include <utility>

namespace teskar::check {

class Corrupt : public std::runtime_error {
 public:
  explicit Corrupt(const std::string& message) : std::runtime_error(message) {}
};

// Corruption with an action line that follows the reason: what
// --repair-copies would mend, or, for a pool that lost members, how to read
// what the others hold.
class HealableCorrupt : public Corrupt {
 public:
  HealableCorrupt(const std::string& message, std::string action) : Corrupt(message), action_(std::move(action)) {}
  const std::string& action() const { return action_; }

 private:
  std::string action_;
};

}  // namespace teskar::check
