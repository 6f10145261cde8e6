#include "run/driver.h"

int main() {
    return kvar::runMain();
}
