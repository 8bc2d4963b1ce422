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

namespace teskar::check {

class Corrupt : public std::runtime_error {
 public:
  explicit Corrupt(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace teskar::check
