/*
 * Tests fill a PayloadSpec, then turn it two ways: build_payload serializes it through
 * PayloadWriter in the checkpoint's field order, and fill_pool writes the same state directly into
 * a Pool. A test can load the built bytes into one pool and compare the result with a pool filled
 * by fill_pool. The spec's version field chooses only which sections are written; it is never
 * itself encoded, so tag and digit can contradict it.
 */
#pragma once
// A checkpoint payload described field by field, and an encoder for it that
// is written apart from the library's, so that tests can build malformed
// payloads and check the library's bytes against an independent reading of
// the format.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/core/coding.h"
#include "lib/layout/pool.h"

namespace teskar::testing {

struct PayloadExtent {
  std::uint64_t logical = 0;
  std::uint64_t physical = 0;
  std::uint32_t length = 0;
  std::uint8_t member = 0;
};

struct PayloadFile {
  std::string path;
  std::uint64_t file_id = 0;  // v6 fields: file_id to times
  std::uint8_t kind = 0;
  std::uint32_t attributes = 0;
  std::array<std::uint64_t, 4> times{};  // creation, last access, last write, change
  std::uint64_t size = 0;
  std::vector<PayloadExtent> extents;
};

struct PayloadRoot {
  std::uint8_t member = 0;
  std::uint64_t group = 0;
  std::uint8_t slot = 0;
  std::uint64_t page_crc = 0;
};

struct PayloadSpec {
  std::uint32_t version = 6;
  std::string tag = "SNP";
  char digit = '6';
  std::uint8_t member_count = 2;
  std::vector<std::uint64_t> tails;
  std::uint32_t root_attributes = 0x10;  // v6 root section
  std::array<std::uint64_t, 4> root_times{};
  std::uint64_t next_file_id = 2;
  std::vector<PayloadFile> files;
  std::vector<PayloadRoot> roots;  // v6
  Bytes trailing;
};

class PayloadWriter {
 public:
  template <typename T>
  void put(T value) {
    // Little-endian, lowest byte first: a std::uint32_t 0x01020304 appends 04 03 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  // Raw characters with no length or terminator; put_file writes the length prefix itself, while
  // the tag has none.
  void put_text(const std::string& text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

  Bytes bytes;
};

inline void put_file(PayloadWriter& w, const PayloadFile& f, std::uint32_t version) {
  w.put(static_cast<std::uint16_t>(f.path.size()));
  w.put_text(f.path);
  // The v6 identity, kind, attributes and four times sit between path and size; other versions go
  // straight from path to size.
  if (version == 6) {
    w.put(f.file_id);
    w.put(f.kind);
    w.put(f.attributes);
    for (std::uint64_t t : f.times) w.put(t);
  }
  w.put(f.size);
  w.put(static_cast<std::uint32_t>(f.extents.size()));
  // Each extent takes 21 bytes: logical (8), physical (8), length (4), member (1).
  for (const PayloadExtent& x : f.extents) {
    w.put(x.logical);
    w.put(x.physical);
    w.put(x.length);
    w.put(x.member);
  }
}

inline Bytes build_payload(const PayloadSpec& s) {
  PayloadWriter w;
  w.put_text(s.tag);
  w.put(static_cast<std::uint8_t>(s.digit));
  w.put(s.member_count);
  // One u64 per entry of tails, whatever member_count says, so a spec can make the two disagree.
  for (std::uint64_t tail : s.tails) w.put(tail);
  if (s.version == 6) {
    w.put(s.root_attributes);
    for (std::uint64_t t : s.root_times) w.put(t);
    w.put(s.next_file_id);
  }
  w.put(static_cast<std::uint32_t>(s.files.size()));
  for (const PayloadFile& f : s.files) put_file(w, f, s.version);
  if (s.version == 6) {
    w.put(static_cast<std::uint32_t>(s.roots.size()));
    for (const PayloadRoot& r : s.roots) {
      w.put(r.member);
      w.put(r.group);
      w.put(r.slot);
      w.put(r.page_crc);
    }
  }
  // Appended after the last section, for tests of payloads with bytes left over.
  w.bytes.insert(w.bytes.end(), s.trailing.begin(), s.trailing.end());
  return w.bytes;
}

// Puts the state that `s` describes straight into `pool`, as loading the
// payload should leave it (free space aside).
inline void fill_pool(Pool& pool, const PayloadSpec& s) {
  // Indexes pool.space directly, so the pool needs at least as many members as tails has entries.
  for (std::size_t i = 0; i < s.tails.size(); ++i) pool.space[i].data_tail = s.tails[i];
  if (s.version == 6) {
    pool.root.attributes = s.root_attributes;
    pool.root.creation_time = s.root_times[0];
    pool.root.last_access_time = s.root_times[1];
    pool.root.last_write_time = s.root_times[2];
    pool.root.change_time = s.root_times[3];
    pool.next_file_id = s.next_file_id;
  }
  for (const PayloadFile& f : s.files) {
    FileEntry e;
    e.path = f.path;
    e.size = f.size;
    if (s.version == 6) {
      e.file_id = f.file_id;
      e.kind = static_cast<EntryKind>(f.kind);
      e.attributes = f.attributes;
      e.creation_time = f.times[0];
      e.last_access_time = f.times[1];
      e.last_write_time = f.times[2];
      e.change_time = f.times[3];
      pool.ids[f.file_id] = f.path;
    }
    // Extents are keyed by logical offset, so a later extent with the same offset replaces an
    // earlier one; files with the same path replace each other the same way.
    for (const PayloadExtent& x : f.extents) e.extents[x.logical] = Extent{x.logical, x.physical, x.length, x.member};
    pool.files[f.path] = e;
  }
  // Keyed by group within each member: a later root for the same member and group wins.
  for (const PayloadRoot& r : s.roots) pool.space[r.member].checksum_roots[r.group] = {r.slot, r.page_crc};
}

}  // namespace teskar::testing
