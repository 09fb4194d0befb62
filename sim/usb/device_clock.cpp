/*
 * Models a device clock that runs off by a ppm drift, optionally wandering as a bounded random
 * walk over fixed-length segments of ticks. Configure resets all state. The first Units call
 * anchors the walk to the segment boundary at or below that tick. Segments are then generated
 * lazily, with one scale and one prefix sum per segment. Samples and DriftAt read that shared walk
 * to turn tick spans into sample counts and to report the current drift.
 */
#include "sim/usb/device_clock.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr int64_t kUnit = 1000000000LL; // billionths of a tick
constexpr int kMaxSteps = 10;

// The rate is counted in billionths of a tick per tick: 50 ppm gives 1000000000 + 50000 =
// 1000050000. The result is clamped to at least 1 so it stays positive.
int64_t ScaleFor(double ppm) {
    return std::max<int64_t>(kUnit + std::llround(ppm * 1000.0), 1);
}

} // namespace

uint64_t SplitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void DeviceClock::Configure(double ppm, double wanderPpm, double wanderSeconds, uint64_t seed,
                            uint32_t ticksPerSecond) {
    ppm_ = ppm;
    wanderPpm_ = wanderPpm;
    ticksPerSecond_ = ticksPerSecond;
    ticksPerSegment_ = std::max<uint64_t>(
        1, static_cast<uint64_t>(std::llround(std::max(wanderSeconds, 0.0) * ticksPerSecond)));
    seed_ = seed;
    anchored_ = false;
    scales_.clear();
    prefix_.clear();
    walk_ = seed;
    steps_ = 0;
}

// Extends the walk up to the requested segment. Each prefix_ entry holds the units accumulated
// before its segment, which is the previous prefix plus ticksPerSegment_ times the previous scale.
int64_t DeviceClock::ScaleOf(size_t segment) {
    while (scales_.size() <= segment) {
        if (!scales_.empty()) {
            // One step up or down; at the walk's edge the step turns back.
            int step = (SplitMix(walk_) & 1) ? 1 : -1;
            // This keeps steps_ within ±kMaxSteps, so the drift stays within ppm ± 10 × wanderPpm.
            if (steps_ + step > kMaxSteps || steps_ + step < -kMaxSteps)
                step = -step;
            steps_ += step;
        }
        const unsigned __int128 before =
            prefix_.empty() ? 0
                            : prefix_.back() + static_cast<unsigned __int128>(ticksPerSegment_) *
                                                   static_cast<uint64_t>(scales_.back());
        prefix_.push_back(before);
        scales_.push_back(ScaleFor(ppm_ + steps_ * wanderPpm_));
    }
    return scales_[segment];
}

unsigned __int128 DeviceClock::Units(uint64_t tick) {
    if (!anchored_) {
        anchored_ = true;
        anchor_ = tick / ticksPerSegment_ * ticksPerSegment_;
    }
    // Ticks before the anchor count as zero units.
    if (tick < anchor_)
        return 0;
    const uint64_t rel = tick - anchor_;
    const size_t segment = static_cast<size_t>(rel / ticksPerSegment_);
    const int64_t scale = ScaleOf(segment);
    return prefix_[segment] + static_cast<unsigned __int128>(rel - segment * ticksPerSegment_) *
                                  static_cast<uint64_t>(scale);
}

uint64_t DeviceClock::Samples(uint64_t origin, uint64_t ticks, uint32_t rate) {
    const unsigned __int128 den = static_cast<unsigned __int128>(kUnit) * ticksPerSecond_;
    // Example: 50 ppm, a span of one second of ticks and a rate of 48000 gives 48000 × 1000050000
    // / 1e9 = 48002 samples, since the division truncates.
    if (wanderPpm_ == 0) {
        // A constant drift counts from the stream's own origin.
        const unsigned __int128 num =
            static_cast<unsigned __int128>(ticks) * rate * static_cast<uint64_t>(ScaleFor(ppm_));
        return static_cast<uint64_t>(num / den);
    }
    // Both endpoints read the same accumulated units, so every stream sees one shared walk
    // whatever its origin.
    const unsigned __int128 a = Units(origin);
    const unsigned __int128 b = Units(origin + ticks);
    return static_cast<uint64_t>((b - a) * rate / den);
}

double DeviceClock::DriftAt(uint64_t tick) {
    if (wanderPpm_ == 0)
        return ppm_;
    Units(tick); // anchors the walk
    if (tick < anchor_)
        return ppm_;
    const size_t segment = static_cast<size_t>((tick - anchor_) / ticksPerSegment_);
    // Turns the segment's scale back into ppm, which inverts ScaleFor up to its rounding.
    return (static_cast<double>(ScaleOf(segment)) - kUnit) / 1000.0;
}

} // namespace sim
