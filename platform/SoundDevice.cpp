#include "SoundDevice.h"

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int Rate = 48000;
constexpr int CallbackFrames = 512;
// The server keeps about this much; with SDL's default it keeps only one callback
// buffer and starves.
constexpr const char* ServerLatencyMs = "60";
// Silence before the first tone, while the new stream settles.
constexpr int LeadInMs = 200;
// Opening is tried again when tones start after at least this long a pause.
constexpr auto RetryAfter = 250ms;
// A device whose callback has not asked for samples for this long has stopped.
constexpr auto StallLimit = 500ms;
// What closing waits for the fade-out to be heard.
constexpr auto CloseLimit = 300ms;

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

} // namespace

SoundDevice::~SoundDevice()
{
    End();
}

void SoundDevice::End()
{
    std::lock_guard device(deviceMutex_);
    ended_ = true;
    if (!device_)
        return;
    std::unique_lock lock(samplesMutex_);
    samples_->Silence();
    // Let the fade-out and what the server still holds play before the stream goes.
    const std::int64_t heard = samples_->Rate() / 10;
    rendered_.wait_for(lock, CloseLimit, [&] { return samples_->SilentFrames() >= heard; });
    lock.unlock();
    Close();
}

void SoundDevice::Play(int Frequency, int Duration)
{
    std::lock_guard device(deviceMutex_);
    const auto now = Clock::now();
    if (!device_ && !ended_ && (!tried_ || now - lastTone_ > RetryAfter))
        Open();
    if (device_) {
        {
            std::lock_guard lock(samplesMutex_);
            samples_->Queue(Frequency, Duration);
        }
        if (!WaitUntilPlayed()) {
            Say("the sound device went away", "");
            Close();
        }
    } else {
        PaceSilently(Duration);
    }
    lastTone_ = Clock::now();
}

void SoundDevice::Open()
{
    tried_ = true;
    setenv("PULSE_LATENCY_MSEC", ServerLatencyMs, 0);
    snd_lib_error_set_handler(QuietAlsa); // SDL's ALSA fallback would print ALSA's own errors
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, program_invocation_short_name);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Tone sweep");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        Say("no sound device", SDL_GetError());
        return;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = Rate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 1;
    wanted.samples = CallbackFrames;
    wanted.callback = Fill;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!device_) {
        Say("no sound device", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return;
    }
    {
        std::lock_guard lock(samplesMutex_);
        samples_.emplace(obtained.freq);
        samples_->Queue(0, LeadInMs);
    }
    bufferFrames_ = obtained.samples;
    said_ = false;
    SDL_PauseAudioDevice(device_, 0);
}

void SoundDevice::Close()
{
    SDL_CloseAudioDevice(device_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    device_ = 0;
}

bool SoundDevice::WaitUntilPlayed()
{
    const std::int64_t leftOver = 2 * std::int64_t(bufferFrames_);
    std::unique_lock lock(samplesMutex_);
    auto progress = Clock::now();
    std::int64_t queued = samples_->QueuedFrames();
    while (queued > leftOver) {
        rendered_.wait_for(lock, 20ms);
        // A lost device may still have its callback called, into nothing: ask it too.
        if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_PLAYING)
            return false;
        const auto now = Clock::now();
        if (samples_->QueuedFrames() < queued) {
            queued = samples_->QueuedFrames();
            progress = now;
        } else if (now - progress > StallLimit) {
            return false;
        }
    }
    return true;
}

void SoundDevice::PaceSilently(int Duration)
{
    // Against a deadline rather than a sleep per tone, so that the time between tones does
    // not add up; after a pause the deadlines start afresh.
    const auto now = Clock::now();
    if (now - deadline_ > RetryAfter)
        deadline_ = now;
    deadline_ += std::chrono::milliseconds(Duration);
    std::this_thread::sleep_until(deadline_);
}

void SoundDevice::Say(const char* what, const char* why)
{
    if (said_)
        return;
    said_ = true;
    const std::string reason = why && *why ? std::string(" (") + why + ")" : "";
    std::fprintf(stderr, "%s: %s%s: the tones go on silently\n", program_invocation_short_name, what, reason.c_str());
}

void SoundDevice::Fill(void* self, std::uint8_t* stream, int bytes)
{
    auto& device = *static_cast<SoundDevice*>(self);
    const std::span out(reinterpret_cast<float*>(stream), bytes / sizeof(float));
    {
        std::lock_guard lock(device.samplesMutex_);
        device.samples_->Render(out);
    }
    device.rendered_.notify_all();
}
