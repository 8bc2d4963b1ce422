#include <syslog.h>

#include <string>

#include "platform/base/system_log.h"

namespace teskar::platform {

void write_system_log(std::string_view tag, LogLevel level, std::string_view message) {
  // openlog keeps the pointer it is given: the tag must outlive the call.
  static std::string current_tag;
  if (current_tag != tag) {
    current_tag = tag;
    ::openlog(current_tag.c_str(), LOG_PID, LOG_DAEMON);
  }
  const std::string line(message);
  ::syslog(level == LogLevel::Error ? LOG_ERR : LOG_INFO, "%s", line.c_str());
}

}  // namespace teskar::platform
