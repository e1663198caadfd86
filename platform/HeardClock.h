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
    // The same from a server that reads Block frames at once and moves its count a block at
    // a time: a reading made later in a block says less than one made at its start, which
    // stands until the server falls back by more than a block or reads blocks of a new size.
    void HeardInBlocks(Time At, double Position, bool Advancing, std::size_t Block);
    // Whether the sound goes on, rather than stand.
    bool Advancing() const { return advancing_; }
    // The frame heard at Now.
    double Position(Time Now) const;
    // When frame Position is heard: where the sound stands, a frame after the one it stands
    // at not before Now.
    Time HeardAt(std::int64_t Position, Time Now) const;

private:
    Clock::duration Span(double Frames) const;

    const int rate_;
    Time at_{};
    double position_ = 0;
    bool advancing_ = true;
    std::size_t block_ = 0; // of the reading that stands, if it came in blocks
};
