/*
 * Chooses the ring-0 implementation as the program's register access.
 */
#include "sidecar/src/register_access.h"

namespace od::kelvix {

std::unique_ptr<RegisterAccess> open_register_access() { return make_ring0_register_access(); }

}  // namespace od::kelvix
