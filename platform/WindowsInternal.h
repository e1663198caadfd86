#pragma once
// What the layer's other units reach of the system calls beyond the program's view: when the
// tones that Beep played are heard, and the sound device made ready ahead of the first one.
#include "TonePlayer.h"

#include <cstdint>
#include <optional>

// A tone Beep played, and who can tell when it is heard.
struct HeardTone {
    TonePlayer* player;
    std::int64_t tone;
    TonePlayer::Clock::time_point HeardAt() const { return player->HeardAt(tone); }
};

// The tone that Beep played last on this thread, unless it was taken already.
std::optional<HeardTone> TakeLastTone();

// Connects to the sound server now, so that the first tone is heard at once; holds no
// playing stream.
void PrepareSound();
