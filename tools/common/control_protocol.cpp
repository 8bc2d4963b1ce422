/*
 * Turns control-channel requests and answers into text lines and back. escape makes free text
 * single-line and the decoders undo it with unescape. take_word and take_number split fields on
 * single spaces. Each decoder returns nothing as soon as a word, number or escape does not fit,
 * never a partly filled value. A scrub answer is one line whose first word picks its kind; a
 * status answer is a run of KEY VALUE lines applied one by one to a MountStatus until the line
 * "end".
 */
#include "tools/common/control_protocol.h"

#include <charconv>
#include <sstream>

namespace teskar::tools::control {
namespace {

constexpr std::string_view kMountPrefix = "Teskar.Mount.";
constexpr const char* kHex = "0123456789ABCDEF";

// Each '%' and each byte below 0x20 becomes '%' plus two upper-case hex digits: a line feed (0x0A)
// gives "%0A" and '%' (0x25) gives "%25". Spaces and bytes from 0x7F up pass unchanged; the
// unsigned cast stops bytes above 0x7F from comparing as negative.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || byte < 0x20) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Only upper-case digits are accepted, matching escape, so unescape refuses "%0a".
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '%') {
      out += text[k];
      continue;
    }
    // Two characters must follow the '%': in "bad%4" the '%' is at 3, and 3 + 2 reaches the length
    // 5, so the text is refused.
    if (k + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[k + 1]);
    const int low = hex_digit(text[k + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Any two hex digits are accepted, including for bytes that escape leaves as they are, so
    // "%41" decodes to 'A'.
    out += static_cast<char>(high * 16 + low);
    k += 2;
  }
  return out;
}

// `text` escaped so that it is one word: spaces too are escaped.
std::string escape_word(std::string_view text) {
  std::string out;
  // Spaces are replaced after escaping, so a literal '%' has already become "%25" and the added
  // "%20" cannot be confused with it; unescape turns both back.
  for (const char c : escape(text)) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// Splits off the first word of `rest` (up to a space or the end).
std::string_view take_word(std::string_view& rest) {
  const std::size_t space = rest.find(' ');
  const std::string_view word = rest.substr(0, space);
  // A second space right after the first yields an empty word on the next call, which take_number
  // refuses. With no space, the whole rest is the word and rest becomes empty.
  rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  return word;
}

template <typename Number>
bool take_number(std::string_view& rest, Number& value) {
  const std::string_view word = take_word(rest);
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be digits of the target type: "3x" stops early, "-1" into an unsigned type
  // fails, and a value too large gives result_out_of_range.
  return error == std::errc{} && end == word.data() + word.size() && !word.empty();
}

}  // namespace

// Any value other than Scrub is sent as a status request.
std::string encode_request(Request request) { return request == Request::Scrub ? "scrub\n" : "status\n"; }

std::optional<Request> decode_request(std::string_view line) {
  if (line == "scrub") return Request::Scrub;
  if (line == "status") return Request::Status;
  return std::nullopt;
}

std::string foreign_channel_message(std::string_view target, std::string_view owner) {
  return "control channel of " + std::string(target) + " is held by another user (" + std::string(owner) + ")";
}

MountEvent control_channel_of(const MountEvent& event) {
  std::string_view suffix = event.name;
  // A name without the mount prefix is kept whole, so "X" becomes "Teskar.Control.X"; the scope is
  // copied unchanged.
  if (suffix.starts_with(kMountPrefix)) suffix.remove_prefix(kMountPrefix.size());
  return {std::string(kChannelPrefix) + std::string(suffix), event.scope};
}

std::string encode_scrub_answer(const ScrubAnswer& a) {
  using Kind = ScrubAnswer::Kind;
  switch (a.kind) {
    case Kind::Files:
      return "files " + std::to_string(a.files) + "\n";
    case Kind::Progress:
      return "progress " + std::to_string(a.verified_bytes) + " " + std::to_string(a.total_bytes) + " " +
             std::to_string(a.damaged_blocks) + "\n";
    // The file comes last on the line, and the decoder takes everything after the physical offset,
    // so spaces in it need no escaping.
    case Kind::Damaged:
      return "damaged " + std::to_string(a.member) + " " + std::to_string(a.logical) + " " +
             std::to_string(a.physical) + " " + escape(a.file) + "\n";
    // The missing member is followed by the file, so it goes through escape_word to stay one word,
    // while the file keeps its spaces.
    case Kind::Lost:
      return "lost " + std::to_string(a.member) + " " + std::to_string(a.logical) + " " + std::to_string(a.physical) +
             " " + std::to_string(a.blocks) + " " + escape_word(a.missing_member) + " " + escape(a.file) + "\n";
    case Kind::Done:
      return "done " + std::to_string(a.damaged_blocks) + "\n";
    case Kind::Failed:
      return std::string("failed ") + (a.corrupt ? "CORRUPT " : "ERROR ") + escape(a.message) + "\n";
    case Kind::Refused:
      return "refused " + escape(a.message) + "\n";
  }
  return "\n";
}

std::optional<ScrubAnswer> decode_scrub_answer(std::string_view line) {
  using Kind = ScrubAnswer::Kind;
  ScrubAnswer a;
  std::string_view rest = line;
  const std::string_view word = take_word(rest);
  // ok stays false for an unknown first word, including an empty line.
  bool ok = false;
  if (word == "files") {
    a.kind = Kind::Files;
    ok = take_number(rest, a.files) && rest.empty();
  } else if (word == "progress") {
    a.kind = Kind::Progress;
    ok = take_number(rest, a.verified_bytes) && take_number(rest, a.total_bytes) &&
         take_number(rest, a.damaged_blocks) && rest.empty();
  } else if (word == "done") {
    a.kind = Kind::Done;
    ok = take_number(rest, a.damaged_blocks) && rest.empty();
  } else if (word == "damaged") {
    a.kind = Kind::Damaged;
    unsigned member = 0;
    // The member is read as unsigned and bounded before narrowing to uint8_t, so "256" is refused
    // rather than wrapping to 0.
    ok = take_number(rest, member) && member < 256 && take_number(rest, a.logical) && take_number(rest, a.physical);
    a.member = static_cast<std::uint8_t>(member);
    std::optional<std::string> file = unescape(rest);
    ok = ok && file;
    if (file) a.file = std::move(*file);
  } else if (word == "lost") {
    a.kind = Kind::Lost;
    unsigned member = 0;
    ok = take_number(rest, member) && member < 256 && take_number(rest, a.logical) && take_number(rest, a.physical) &&
         take_number(rest, a.blocks);
    a.member = static_cast<std::uint8_t>(member);
    // The missing member is one word; the file is everything that remains after it.
    std::optional<std::string> missing = unescape(take_word(rest));
    std::optional<std::string> file = unescape(rest);
    ok = ok && missing && file;
    if (ok) {
      a.missing_member = std::move(*missing);
      a.file = std::move(*file);
    }
  } else if (word == "failed" || word == "refused") {
    a.kind = word == "failed" ? Kind::Failed : Kind::Refused;
    ok = true;
    if (a.kind == Kind::Failed) {
      const std::string_view status = take_word(rest);
      a.corrupt = status == "CORRUPT";
      ok = a.corrupt || status == "ERROR";
    }
    std::optional<std::string> message = unescape(rest);
    ok = ok && message;
    if (message) a.message = std::move(*message);
  }
  if (!ok) return std::nullopt;
  return a;
}

// Lines are written in a fixed order. The target, folder and member paths are escaped; pool_id,
// member identities, mode and scrub status are written as they are, and the decoder reads each
// back as the rest of its line.
std::string encode_status(const MountStatus& s) {
  std::ostringstream out;
  out << "target " << escape(s.target) << "\n"
      << "folder " << escape(s.folder) << "\n"
      << "pool " << s.pool_id << "\n"
      << "version " << s.version << "\n";
  for (const MemberStatus& m : s.members) {
    if (m.missing) {
      out << "missing " << m.size << " " << m.identity << "\n";
    } else {
      out << "member " << m.size << " " << escape(m.path) << "\n";
    }
  }
  out << "mode " << s.mode << "\n"
      << "process " << s.process << "\n"
      << "uptime " << s.uptime_seconds << "\n"
      << "used " << s.used_bytes << "\n"
      << "free " << s.free_bytes << "\n";
  if (s.last_scrub) {
    const LastScrub& l = *s.last_scrub;
    out << "scrub " << l.finished << " " << l.verified_blocks << " " << l.damaged_blocks << " " << l.status << "\n";
  } else {
    out << "scrub never\n";
  }
  out << "end\n";
  return out.str();
}

namespace {

// Applies one "KEY VALUE" line to `s`; false when it is not understood.
bool apply_status_line(std::string_view line, MountStatus& s) {
  std::string_view rest = line;
  const std::string_view key = take_word(rest);
  if (key == "target" || key == "folder") {
    std::optional<std::string> text = unescape(rest);
    if (!text) return false;
    (key == "target" ? s.target : s.folder) = std::move(*text);
    return true;
  }
  // The rest of the line is taken verbatim and must not be empty.
  if (key == "pool") return !(s.pool_id = std::string(rest)).empty();
  if (key == "mode") return !(s.mode = std::string(rest)).empty();
  if (key == "version") return take_number(rest, s.version) && rest.empty();
  if (key == "process") return take_number(rest, s.process) && rest.empty();
  if (key == "uptime") return take_number(rest, s.uptime_seconds) && rest.empty();
  if (key == "used") return take_number(rest, s.used_bytes) && rest.empty();
  if (key == "free") return take_number(rest, s.free_bytes) && rest.empty();
  // Each member or missing line appends, so members come back in the order they were written; a
  // repeated scalar key simply overwrites.
  if (key == "member") {
    MemberStatus m;
    std::optional<std::string> path;
    if (!take_number(rest, m.size) || !(path = unescape(rest))) return false;
    m.path = std::move(*path);
    s.members.push_back(std::move(m));
    return true;
  }
  if (key == "missing") {
    MemberStatus m;
    m.missing = true;
    if (!take_number(rest, m.size) || (m.identity = std::string(rest)).empty()) return false;
    s.members.push_back(std::move(m));
    return true;
  }
  if (key == "scrub") {
    // "never" leaves last_scrub empty; otherwise three numbers and a non-empty status must follow.
    if (rest == "never") return true;
    LastScrub l;
    if (!take_number(rest, l.finished) || !take_number(rest, l.verified_blocks) ||
        !take_number(rest, l.damaged_blocks) || rest.empty()) {
      return false;
    }
    l.status = std::string(rest);
    s.last_scrub = std::move(l);
    return true;
  }
  return false;
}

}  // namespace

std::optional<MountStatus> decode_status(const std::vector<std::string>& lines) {
  MountStatus s;
  for (const std::string& line : lines) {
    // Lines after the first "end" are ignored, and keys that never appear keep their defaults;
    // running out of lines without "end" means the answer was cut off.
    if (line == "end") return s;
    if (!apply_status_line(line, s)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace teskar::tools::control
