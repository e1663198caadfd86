// The sound device's pace against a device that takes samples as fast as they come.
#include "SoundDevice.h"
#include "Windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

// No server listens there, so the tones go to SDL's own device: its disk driver, writing to
// a file without waiting, has no clock at all. (SDL refuses /dev/null: not a regular file.)
class Unclocked : public testing::Test {
protected:
    static constexpr const char* Changed[] = {"PULSE_SERVER", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE",
                                              "SDL_DISKAUDIODELAY", "SDL_AUDIO_DISK_TIMESCALE"};

    void SetUp() override
    {
        char name[] = "/tmp/chirpomat-disk-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        file_ = name;
        for (const char* variable : Changed)
            if (const char* value = std::getenv(variable))
                was_[variable] = value;
        setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", file_.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);       // SDL 2's name for the wait,
        setenv("SDL_AUDIO_DISK_TIMESCALE", "0", 1); // and SDL 3's, under sdl2-compat
        testing::internal::CaptureStderr();
    }

    void TearDown() override
    {
        unlink(file_.c_str());
        for (const char* variable : Changed)
            was_[variable] ? setenv(variable, was_[variable]->c_str(), 1) : unsetenv(variable);
    }

    // SDL says so when the disk device opens.
    void ExpectDiskDevice()
    {
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Writing to file [" + file_ + "]"))
            << "the tones did not go to the disk device";
    }

    std::string file_;
    std::map<std::string, std::optional<std::string>> was_; // the environment before
};

TEST_F(Unclocked, PlayReturnsAtTheTonesTimeNeverBefore)
{
    SoundDevice device;
    const auto start = steady_clock::now();
    std::vector<double> late; // ms after its time that each tone returned
    for (int k = 1; k <= 50; ++k) {
        device.Play(1000 + k, 20);
        const double played = duration<double, std::milli>(steady_clock::now() - start).count();
        ASSERT_GE(played, 20 * k) << "tone " << k << " returned before its time";
        late.push_back(played - 20 * k);
    }
    device.End();
    ExpectDiskDevice();
    std::nth_element(late.begin(), late.begin() + late.size() / 2, late.end());
    // The median, so that a machine under load that wakes the odd tone late does not count.
    EXPECT_LE(late[late.size() / 2], 2.0) << "Play returns at its tone's time, not a poll later";
}

TEST_F(Unclocked, APauseStartsTheClockAfresh)
{
    SoundDevice device;
    for (int k = 0; k < 5; ++k)
        device.Play(1000, 20);
    std::this_thread::sleep_for(400ms); // a sweep stopped and started again
    const auto start = steady_clock::now();
    for (int k = 1; k <= 3; ++k) {
        device.Play(2000, 20);
        EXPECT_GE(steady_clock::now() - start, k * 20ms) << "tone " << k << " after the pause hurried to catch up";
    }
    device.End();
    ExpectDiskDevice();
}

// A library's exit() mid-sweep tears the program's statics down while the worker may still
// be in Beep: the sound device must still be there for it, silent, until the process is gone.
TEST(SoundDeviceAtExit, AnExitWhileATonePlaysEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            std::thread([] {
                for (;;)
                    Beep(1000, 20);
            }).detach();
            std::this_thread::sleep_for(100ms);
            alarm(5); // a teardown that hangs ends by SIGALRM instead
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
}

} // namespace
