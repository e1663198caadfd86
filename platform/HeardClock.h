#pragma once
// When a frame of the tones is heard: a line through the last moment at which the sound
// server said which frame it plays, or, where no server says, the tones' own time since the
// sweep began. Frames are counted as ToneSamples counts them. Every moment is given by the
// caller, so that a test can run it on a clock of its own.
#include <chrono>
#include <cstdint>

class HeardClock {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    explicit HeardClock(int Rate);

    // At At, frame Position is heard. Advancing: the sound goes on from there at the tones'
    // rate; else it stands there (the server waits for samples, or holds the stream).
    void Heard(Time At, double Position, bool Advancing);
    // Whether the sound goes on, rather than stand.
    bool Advancing() const { return advancing_; }
    // The frame heard at Now.
    double Position(Time Now) const;
    // When frame Position is heard: not before Now where the sound stands.
    Time HeardAt(std::int64_t Position, Time Now) const;

private:
    Clock::duration Span(double Frames) const;

    const int rate_;
    Time at_{};
    double position_ = 0;
    bool advancing_ = true;
};
