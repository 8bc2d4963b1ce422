// CRC-64/XZ where ISA-L is not built in: the slicing-by-8 tables.

#include "lib/core/checksum.h"

namespace teskar {

std::uint64_t crc64_xz(ConstByteSpan bytes) { return crc64_xz_sliced(bytes); }

std::uint64_t crc64_xz_update(std::uint64_t crc, ConstByteSpan bytes) { return crc64_xz_sliced_update(crc, bytes); }

}  // namespace teskar
