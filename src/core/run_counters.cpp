/*
 * Builds the process's single counter set on the first call.
 */
#include "core/run_counters.h"

namespace kvar {

RunCounters& runCounters() {
    static RunCounters counters;
    return counters;
}

}  // namespace kvar
