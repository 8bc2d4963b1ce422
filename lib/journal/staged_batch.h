#pragma once
// The operations a version 7 pool has staged for its next record
// (group_commit.h), in order, with the length of the record they make kept
// in step, so that whether one more fits is answered without going over
// them again: a batch may hold thousands of operations, and each new one
// asks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/core/coding.h"
#include "lib/journal/group_record.h"

namespace teskar {

class StagedBatch {
 public:
  bool empty() const { return operations_.empty(); }
  std::size_t size() const { return operations_.size(); }
  const std::vector<Bytes>& operations() const { return operations_; }

  // Whether the batch and one more operation of `size` bytes fit one record.
  bool fits_with(std::size_t size) const {
    return fits_one_record(length_ + framed_operation_length(size), operations_.size() + 1);
  }

  void add(ConstByteSpan operation) {
    operations_.emplace_back(operation.begin(), operation.end());
    length_ += framed_operation_length(operation.size());
  }

  void clear() {
    operations_.clear();
    length_ = group_record_length({});
  }

 private:
  std::vector<Bytes> operations_;
  std::uint64_t length_ = group_record_length({});  // of the record the operations make
};

}  // namespace teskar
