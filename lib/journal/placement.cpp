// Placement of new extents for a write span (allocate_extents). A proposal
// only: the pool changes when the write record that names the extents is
// applied.

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "lib/core/block.h"
#include "lib/core/error.h"
#include "lib/journal/allocation.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

// A write record holds at most this many extents.
constexpr std::size_t kMaxExtentsV6 = 64;
constexpr std::size_t kMaxExtentsV4 = 180;  // versions 4 and 5

// Where the next extent may go, and how many bytes fit there.
struct Piece {
  std::uint8_t member = 0;
  std::uint64_t start = 0;
  std::uint64_t room = 0;
  bool at_tail = false;
};

// The state of one allocate_extents call: working data tails and the free
// ranges already placed in, each of which this call uses at most once.
class Placer {
 public:
  explicit Placer(const Pool& pool) : pool_(pool) {
    for (std::size_t k = 0; k < pool.member_count(); ++k) {
      tails_.push_back(pool.space[k].data_tail);
      ends_.push_back(data_end(pool.members[k]->size, *pool.geometry));
    }
  }

  // The first rule that yields a piece for the remaining r bytes: the
  // preferred member's tail, best-fitting free range, roomiest tail that
  // takes all of r, largest piece of any kind.
  Piece choose(std::uint64_t r, std::optional<std::uint8_t> preferred) const {
    if (preferred && tail_room(*preferred) >= block_size()) return tail_piece(*preferred);
    if (auto piece = best_fit(r)) return *piece;
    if (auto piece = roomiest_tail(r)) return *piece;
    if (auto piece = largest_piece()) return *piece;
    throw Error(ErrorCode::NoDataSpace, "pool is out of data space");
  }

  // Records that `n` bytes of `piece` were placed.
  void take(const Piece& piece, std::uint64_t n) {
    if (piece.at_tail) {
      tails_[piece.member] += n;
    } else {
      used_.emplace(piece.member, piece.start);
    }
  }

 private:
  using SizeIndex = decltype(FreeRanges::by_size);

  std::uint64_t block_size() const { return pool_.geometry->block_size; }

  std::uint64_t tail_room(std::size_t k) const { return ends_[k] > tails_[k] ? ends_[k] - tails_[k] : 0; }

  Piece tail_piece(std::size_t k) const {
    return {static_cast<std::uint8_t>(k), tails_[k], tail_room(k), true};
  }

  bool is_used(std::size_t k, std::uint64_t start) const {
    return used_.count({static_cast<std::uint8_t>(k), start}) != 0;
  }

  // The first (length, start) at or after `it` in member k's by-size order
  // that this call has not used. Skips at most one entry per used range.
  template <typename It>
  std::optional<Piece> first_unused(std::size_t k, It it, It end) const {
    for (; it != end; ++it) {
      const auto [length, start] = *it;
      if (!is_used(k, start)) return Piece{static_cast<std::uint8_t>(k), start, length, false};
    }
    return std::nullopt;
  }

  // Member k's smallest unused free range of at least r bytes (lowest start
  // among equal lengths).
  std::optional<Piece> smallest_fit(std::size_t k, std::uint64_t r) const {
    const SizeIndex& index = pool_.space[k].free.by_size;
    return first_unused(k, index.lower_bound({r, 0}), index.end());
  }

  std::optional<Piece> largest_unused(std::size_t k) const {
    const SizeIndex& index = pool_.space[k].free.by_size;
    return first_unused(k, index.rbegin(), index.rend());
  }

  // A later member wins only with a strictly smaller range.
  std::optional<Piece> best_fit(std::uint64_t r) const {
    std::optional<Piece> best;
    for (std::size_t k = 0; k < tails_.size(); ++k) {
      const auto fit = smallest_fit(k, r);
      if (fit && (!best || fit->room < best->room)) best = fit;
    }
    return best;
  }

  // The tail with the most room among those that take all of r; the lowest
  // member on ties.
  std::optional<Piece> roomiest_tail(std::uint64_t r) const {
    std::optional<Piece> best;
    for (std::size_t k = 0; k < tails_.size(); ++k) {
      const std::uint64_t room = tail_room(k);
      if (room >= r && (!best || room > best->room)) best = tail_piece(k);
    }
    return best;
  }

  // The largest tail room (of at least one block) or unused free range; ties
  // go to the lower member, and within a member to its tail.
  std::optional<Piece> largest_piece() const {
    std::optional<Piece> best;
    const auto consider = [&best](const std::optional<Piece>& candidate) {
      if (candidate && (!best || candidate->room > best->room)) best = candidate;
    };
    for (std::size_t k = 0; k < tails_.size(); ++k) {
      if (tail_room(k) >= block_size()) consider(tail_piece(k));
      consider(largest_unused(k));
    }
    return best;
  }

  const Pool& pool_;
  std::vector<std::uint64_t> tails_;
  std::vector<std::uint64_t> ends_;
  std::set<std::pair<std::uint8_t, std::uint64_t>> used_;  // (member, free range start)
};

// The member whose tail the write should continue on: the one where the
// file's last extent ends, when that extent ends logically at the span start
// and physically at its member's data tail.
std::optional<std::uint8_t> append_hint(const Pool& pool, const FileEntry& entry, std::uint64_t span_start) {
  if (entry.extents.empty()) return std::nullopt;
  const Extent& last = entry.extents.rbegin()->second;
  if (last.member >= pool.member_count()) return std::nullopt;
  if (last.logical_offset + last.length != span_start) return std::nullopt;
  if (occupied_range(last, pool.geometry->block_size).end != pool.space[last.member].data_tail) return std::nullopt;
  return last.member;
}

std::size_t max_extents(const Pool& pool) { return pool.version() >= 6 ? kMaxExtentsV6 : kMaxExtentsV4; }

}  // namespace

std::vector<Extent> allocate_extents(const Pool& pool, const FileEntry& file, std::uint64_t span_start,
                                     std::uint64_t span_length) {
  const std::uint64_t block_size = pool.geometry->block_size;
  assert(span_length != 0 && span_length <= std::numeric_limits<std::uint32_t>::max());
  Placer placer(pool);
  std::optional<std::uint8_t> preferred = append_hint(pool, file, span_start);
  std::vector<Extent> extents;
  std::uint64_t remaining = span_length;
  std::uint64_t position = span_start;
  while (true) {
    const Piece piece = placer.choose(remaining, preferred);
    const std::uint64_t n = std::min(piece.room, remaining);
    if (n < block_size || n % block_size != 0) throw Error(ErrorCode::Corrupted, "unaligned v4 free range");
    extents.push_back({position, piece.start, static_cast<std::uint32_t>(n), piece.member});
    if (extents.size() > max_extents(pool)) {
      throw Error(ErrorCode::MetadataFull, "v4 write is too fragmented for one record");
    }
    placer.take(piece, n);
    if (n == remaining) return extents;
    remaining -= n;
    position += n;
    preferred.reset();
  }
}

}  // namespace teskar
