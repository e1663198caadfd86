#include "Windows.h"

#include "Immortal.h"
#include "SoundDevice.h"
#include "WindowsTestSeam.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<TonePlayer*> replacement = nullptr;

// The sound device is never destroyed: an exit() from a library tears the statics down
// while a worker may still be in Beep, and only later ends its thread. The exit ends the
// sound instead, which fades it out and leaves every later tone silent.
SoundDevice& Device()
{
    static Immortal<SoundDevice> immortal;
    [[maybe_unused]] static const int endedAtExit = std::atexit(EndSound);
    return immortal.object;
}

} // namespace

BOOL Beep(DWORD Frequency, DWORD Duration)
{
    TonePlayer* player = replacement;
    (player ? *player : Device()).Play(static_cast<int>(Frequency), static_cast<int>(Duration));
    return 1;
}

void EndSound()
{
    Device().End();
}

void Sleep(DWORD Milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

void TestSeam::UseTonePlayer(TonePlayer* Player)
{
    replacement = Player;
}
