#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kvar {

// A wait that doubles with each step from `base` up to `max`, each step stretched by up to half
// at random, so that the hosts of a fleet that lost their database together do not all come
// back in the same second.
class Backoff {
  public:
    using ms = std::chrono::milliseconds;
    Backoff(ms base, ms max) : base_(base), max_(max), next_(base) {}

    // The wait for this step, `jitter` in [0, 1) stretching it; the next one doubles.
    ms step(double jitter) {
        ms wait = next_ + ms(static_cast<int64_t>(static_cast<double>(next_.count()) * 0.5 *
                                                  std::clamp(jitter, 0.0, 1.0)));
        next_ = std::min(next_ * 2, max_);
        return wait;
    }
    void reset() { next_ = base_; }

  private:
    ms base_, max_, next_;
};

}  // namespace kvar
