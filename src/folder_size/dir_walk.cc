/*
 * Provides the instantiation that the header's extern template declaration promises.
 */
#include "folder_size/dir_walk.h"

namespace dirtally {

template class DirWalk<PosixCalls>;

}  // namespace dirtally
