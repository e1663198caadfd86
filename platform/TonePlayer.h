#pragma once
// What Beep plays through: the sound device, or a player of the tests' own.
#include <chrono>
#include <cstdint>

class TonePlayer {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~TonePlayer() = default;
    // Plays a tone of Frequency Hz for Duration ms, and returns when the next one is to
    // follow; says which tone it was.
    virtual std::int64_t Play(int Frequency, int Duration) = 0;
    // When the listener has heard Tone to its end: what a display of it waits for.
    virtual Clock::time_point HeardAt(std::int64_t Tone) = 0;
};
