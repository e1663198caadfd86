// The sound device's pace against a device that takes samples as fast as they come.
#include "SoundDevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace std::chrono;

TEST(SoundDevice, NeverRunsAheadOfTheClock)
{
    // No server listens there, so the tones go to SDL's own device: its disk driver,
    // writing to /dev/null without waiting, has no clock at all.
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    testing::internal::CaptureStderr();
    SoundDevice device;
    const auto start = steady_clock::now();
    for (int k = 1; k <= 50; ++k) {
        device.Play(1000 + k, 20);
        const auto played = duration_cast<milliseconds>(steady_clock::now() - start);
        ASSERT_GE(played.count(), 20 * k) << "tone " << k << " returned before its time";
    }
    device.End();
    // SDL says so when the disk device opens.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Writing to file [/dev/null]"))
        << "the tones did not go to the disk device";
}
