// Timing seeds: device latencies, the time base's phase and the Gecko's
// readiness moved deterministically per seed, within what the hardware
// allows (a device may always be slower than its usual time, never
// faster).  Seed 0 moves nothing.
#pragma once

#include <array>
#include <cstdint>

#include "devices/device.h"

namespace wiisim {

class TimingSeed {
public:
    explicit TimingSeed(uint64_t seed = 0) : seed_(seed) {}
    uint64_t seed() const { return seed_; }

    // `nominal` plus 0 to 100% of it, in eighths.
    uint64_t stretch(Latency kind, uint64_t nominal);
    // True one time in eight.
    bool defer(Latency kind);
    // 0 to 3.
    unsigned unseen_polls(Latency kind);
    // 0 to 11 cycles.
    unsigned timebase_phase() const;

private:
    uint64_t draw(Latency kind);

    uint64_t seed_;
    std::array<uint64_t, size_t(Latency::Count)> drawn_{};
};

}  // namespace wiisim
