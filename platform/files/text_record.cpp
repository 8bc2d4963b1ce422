#include "platform/files/text_record.h"

#include <array>

namespace teskar::platform {

Status read_text_record(const std::filesystem::path& path, std::string& text) {
  File file;
  if (const Status s = File::open(path, OpenMode::UnlockedReadOnly, file); !s.ok()) return s;
  text.clear();
  std::array<std::uint8_t, 65536> chunk{};
  while (true) {
    // The kernel builds these tables per read; offsets past the first read
    // continue where the previous one stopped.
    const Transfer t = file.read_at(text.size(), chunk);
    if (t.error != 0) return {t.error};
    text.append(reinterpret_cast<const char*>(chunk.data()), t.done);
    if (t.done < chunk.size()) return {};
  }
}

std::optional<std::string> read_own_mount_table() {
  std::string text;
  if (!read_text_record("/proc/self/mountinfo", text).ok()) return std::nullopt;
  return text;
}

}  // namespace teskar::platform
