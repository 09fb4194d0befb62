// The simulated device's sample clock against the bus clock: a constant
// drift, or one that wanders in steps (a random walk drawn from a seed, so
// every run sees the same clock). Counts are exact integers: long runs
// neither drift nor depend on rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// The simulator's seeded random numbers (SplitMix64): the same stream from
// the same seed on every run.
uint64_t SplitMix(uint64_t& state);

class DeviceClock {
public:
    // ticksPerSecond: 8000 for a high-speed device (microframes), 1000 otherwise.
    void Configure(double ppm, double wanderPpm, double wanderSeconds, uint64_t seed,
                   uint32_t ticksPerSecond);

    // Sample frames the clock produced in the first `ticks` device ticks after
    // the absolute device tick `origin`.
    uint64_t Samples(uint64_t origin, uint64_t ticks, uint32_t rate);
    // The drift in force during the absolute device tick `tick`, in ppm.
    double DriftAt(uint64_t tick);

private:
    // The clock's length of the ticks before `tick`, in billionths of a tick.
    unsigned __int128 Units(uint64_t tick);
    int64_t ScaleOf(size_t segment);

    double ppm_ = 0;
    double wanderPpm_ = 0;
    uint64_t ticksPerSegment_ = 1;
    uint64_t seed_ = 1;
    uint32_t ticksPerSecond_ = 8000;
    bool anchored_ = false;
    uint64_t anchor_ = 0;                   // first segment's first tick
    std::vector<int64_t> scales_;           // per segment: 1e9 + ppm * 1000
    std::vector<unsigned __int128> prefix_; // units before each segment
    uint64_t walk_ = 0;                     // random state
    int steps_ = 0;                         // the walk's position in steps
};

} // namespace sim
