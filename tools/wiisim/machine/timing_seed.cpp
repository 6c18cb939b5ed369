#include "machine/timing_seed.h"

#include "wiisim/clock.h"

namespace wiisim {

namespace {
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}
}  // namespace

// Each kind has its own stream, so a change in how often one device asks
// does not move the others.
uint64_t TimingSeed::draw(Latency kind) {
    uint64_t n = drawn_[size_t(kind)]++;
    return mix(mix(seed_ ^ (uint64_t(kind) << 56)) ^ n);
}

uint64_t TimingSeed::stretch(Latency kind, uint64_t nominal) {
    if (!seed_ || !nominal) return nominal;
    return nominal + nominal * (draw(kind) % 9) / 8;
}

bool TimingSeed::defer(Latency kind) { return seed_ && draw(kind) % 8 == 0; }

unsigned TimingSeed::unseen_polls(Latency kind) { return seed_ ? unsigned(draw(kind) % 4) : 0; }

unsigned TimingSeed::timebase_phase() const {
    return seed_ ? unsigned(mix(seed_ ^ 0x7462ull) % kCyclesPerTick) : 0;
}

}  // namespace wiisim
