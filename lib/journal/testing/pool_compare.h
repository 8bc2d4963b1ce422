/*
 * Compares member tails and checksum roots member by member, labelling each failure with its
 * index, then the root entry, next id, id map and files. The ASSERT on member count stops the test
 * before indexing past the shorter list.
 */
#pragma once
// Compares the parts of two pools that a checkpoint carries.

#include <gtest/gtest.h>

#include "lib/layout/pool.h"

namespace teskar::testing {

inline void expect_same_checkpointed_state(const Pool& actual, const Pool& expected) {
  ASSERT_EQ(actual.space.size(), expected.space.size());
  for (std::size_t k = 0; k < actual.space.size(); ++k) {
    EXPECT_EQ(actual.space[k].data_tail, expected.space[k].data_tail) << "member " << k;
    EXPECT_EQ(actual.space[k].checksum_roots, expected.space[k].checksum_roots) << "member " << k;
  }
  EXPECT_EQ(actual.root, expected.root);
  EXPECT_EQ(actual.next_file_id, expected.next_file_id);
  EXPECT_EQ(actual.ids, expected.ids);
  EXPECT_EQ(actual.files, expected.files);
}

}  // namespace teskar::testing
