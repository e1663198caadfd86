#include "Windows.h"

#include "SoundDevice.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<TonePlayer*> replacement = nullptr;

SoundDevice& Device()
{
    static SoundDevice device;
    return device;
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

void UseTonePlayer(TonePlayer* Player)
{
    replacement = Player;
}
