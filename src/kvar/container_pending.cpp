/*
 * Keeps the pending record inside the container's own directory; the fallback word must equal
 * word(Action::Recreate).
 */
#include "kvar/container_pending.h"

namespace kvar {

ContainerPending::ContainerPending(const std::string& containerDir)
    : record_(containerDir + "/.pending", "recreate") {}

}  // namespace kvar
