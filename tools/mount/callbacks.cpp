/*
 * Builds the platform's callback table by having each part's add function fill its entries into
 * one shared table.
 */
#include "tools/mount/callbacks.h"

namespace teskar::mount {

fsp::FileSystemInterface mount_callbacks() {
  fsp::FileSystemInterface table;
  add_volume_callbacks(table);
  add_open_callbacks(table);
  add_io_callbacks(table);
  add_directory_callbacks(table);
  add_posix_callbacks(table);
  return table;
}

}  // namespace teskar::mount
