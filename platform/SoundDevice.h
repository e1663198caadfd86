#pragma once
// Tones through the user's sound system (PulseAudio, PipeWire or ALSA, by way of SDL).
#include "ToneSamples.h"
#include "Windows.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

// One output stream, opened on first use and kept open. Play queues the tone and returns
// once little enough of it is left that the next one can follow without a gap, so the
// pace comes from the sound card's clock. Without a device the tones are silent but take
// their time; a device that goes away mid-sweep is treated the same, and opening is tried
// again when tones start anew after a pause.
class SoundDevice : public TonePlayer {
public:
    SoundDevice() = default;
    ~SoundDevice() override;
    SoundDevice(const SoundDevice&) = delete;
    SoundDevice& operator=(const SoundDevice&) = delete;

    void Play(int Frequency, int Duration) override;

    // Fades out what plays and lets the device go, waiting a bounded time for the fade to
    // be heard; the tones after it are silent.
    void End();

private:
    using Clock = std::chrono::steady_clock;

    void Open();
    void Close();
    bool WaitUntilPlayed(); // false if the device stopped
    void PaceSilently(int Duration);
    void Say(const char* what, const char* why);
    static void Fill(void* self, std::uint8_t* stream, int bytes);

    std::mutex deviceMutex_; // serialises the calls into the device; never held by Fill
    std::uint32_t device_ = 0;
    int bufferFrames_ = 0;
    bool said_ = false;
    bool tried_ = false;
    bool ended_ = false;
    Clock::time_point lastTone_{};
    Clock::time_point deadline_{};

    std::mutex samplesMutex_; // shared with Fill, which runs on the device's own thread
    std::condition_variable rendered_;
    std::optional<ToneSamples> samples_;
};
