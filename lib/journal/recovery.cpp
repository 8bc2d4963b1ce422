#include "lib/journal/recovery.h"

#include "lib/layout/pool.h"

namespace teskar {

void recover_pool(Pool& pool) {
  // FIXME: select and load the common checkpoint and replay the journal.
  pool.space.assign(pool.member_count(), MemberSpace{});
  for (MemberSpace& s : pool.space) s.data_tail = pool.geometry->data_start;
}

}  // namespace teskar
