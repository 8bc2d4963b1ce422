// CRC-64/XZ with ISA-L's carry-less-multiply folding: the build's choice
// wherever ISA-L is available.

#include <isa-l/crc64.h>

#include "lib/core/checksum.h"

namespace teskar {

std::uint64_t crc64_xz(ConstByteSpan bytes) {
  // ISA-L's reflected ECMA variant applies the all-ones initial value and
  // final XOR itself; a seed of 0 yields CRC-64/XZ.
  return crc64_ecma_refl(0, bytes.data(), bytes.size());
}

std::uint64_t crc64_xz_update(std::uint64_t crc, ConstByteSpan bytes) {
  return crc64_ecma_refl(crc, bytes.data(), bytes.size());
}

}  // namespace teskar
