#pragma once
// Undo sidecars: encoding, decoding and reading. A sidecar is written in one
// place (`encode_undo_sidecar`) and read in one place
// (`decode_undo_sidecar`); its layout is in sidecar_format.h.

#include <array>
#include <cstdint>
#include <string>

#include "lib/core/coding.h"

namespace teskar::check {

struct UndoSidecar {
  std::string path;           // where it was read from; not stored in the file
  std::uint32_t version = 0;  // 2 to 7
  Identity pool_id{};
  Identity member_id{};
  std::uint8_t member_index = 0;
  std::uint8_t epoch = 0;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;       // of the saved record
  std::uint64_t target_offset = 0;  // member offset the record was saved from
  std::array<std::uint8_t, 4096> record{};  // with group records: the record's first block

  // Equal in every stored field (the path is not compared).
  bool same_content(const UndoSidecar& other) const;
};

// The sidecar and staging file names of the member image at `member_path`.
std::string sidecar_name(const std::string& member_path);
std::string staging_name(const std::string& member_path);

// True when anything (of any type) exists at `path`, or when that cannot be
// told: a possible sidecar is never overlooked.
bool entry_exists(const std::string& path);

// The 8192-byte image of `sidecar`, its checksum stored last.
Bytes encode_undo_sidecar(const UndoSidecar& sidecar);

// Decodes and checks a sidecar image read from `path`.
// Throws Corrupt "undo sidecar has wrong length: " + path, "undo sidecar
// header or padding is invalid: " + path, "undo sidecar checksum mismatch: "
// + path or "undo sidecar contains an invalid journal record: " + path.
UndoSidecar decode_undo_sidecar(ConstByteSpan image, const std::string& path);

// Opens the sidecar at `path` exclusively (as a member is opened, with the
// same failures), reads it whole and decodes it.
UndoSidecar read_undo_sidecar(const std::string& path);

}  // namespace teskar::check
