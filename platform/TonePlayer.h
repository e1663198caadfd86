#pragma once
// What Beep plays through: the sound device, or a player of the tests' own.

class TonePlayer {
public:
    virtual ~TonePlayer() = default;
    // Plays a tone of Frequency Hz for Duration ms, and returns when the next one can follow.
    virtual void Play(int Frequency, int Duration) = 0;
};
