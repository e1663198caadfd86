#pragma once
// For the tests only: Beep through a tone player of the tests' own instead of the sound
// device.
class TonePlayer;

namespace TestSeam {

// Beep plays through Player from now on; nullptr returns to the sound device.
void UseTonePlayer(TonePlayer* Player);

} // namespace TestSeam
