#include "run/driver.h"

namespace kvar {
int runMain() { return 1; }
}  // namespace kvar
