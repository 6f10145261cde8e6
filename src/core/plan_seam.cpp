/*
 * Keeps an unowned, process-wide plan pointer, null until one is installed.
 */
#include "core/plan_seam.h"

#include <utility>

namespace kvar {

namespace {
PlanSeam* g_seam = nullptr;
}  // namespace

PlanSeam* planSeam() {
    return g_seam;
}

PlanSeam* setPlanSeam(PlanSeam* seam) {
    return std::exchange(g_seam, seam);
}

}  // namespace kvar
