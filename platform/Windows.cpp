#include "Windows.h"

#include "ClassesInternal.h"
#include "Immortal.h"
#include "SoundDevice.h"
#include "WindowsInternal.h"
#include "WindowsTestSeam.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

namespace {

std::atomic<TonePlayer*> replacement = nullptr;
thread_local std::optional<HeardTone> lastTone; // the last Beep of this thread, until taken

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
    TonePlayer* replaced = replacement;
    TonePlayer& player = replaced ? *replaced : Device();
    lastTone = HeardTone{&player, player.Play(static_cast<int>(Frequency), static_cast<int>(Duration))};
    return 1;
}

std::optional<HeardTone> TakeLastTone()
{
    return std::exchange(lastTone, std::nullopt);
}

void PrepareSound()
{
    if (!replacement)
        Device().Prepare();
}

void EndSound()
{
    Device().End();
}

void Sleep(DWORD Milliseconds)
{
    // A worker plays its next tone only once the UI thread has served its last hand-off: while
    // the UI thread sleeps, no tone follows the one heard now, though the worker queued some
    // ahead of it.
    if (!replacement && OnUiThread())
        Device().CutAhead();
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

void TestSeam::UseTonePlayer(TonePlayer* Player)
{
    replacement = Player;
}
