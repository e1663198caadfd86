#include "SoundDevice.h"

#include <SDL.h>
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;

// Tones that start this long after the last ones ended begin a new sweep, whose time is
// counted afresh: after a pause the pace does not rush to catch up.
constexpr auto RestartAfter = 250ms;
// How long the first tone waits for the first connection to the server.
constexpr auto ConnectLimit = 500ms;
// Play returns once no more than this is left of its tone.
constexpr std::int64_t LeftOverFrames = 480;
// A stream whose tones ended this long ago, or that has played this much silence since,
// may be corked.
constexpr auto IdleAfter = 300ms;
constexpr int IdleSilenceMs = 100;
// What End waits for the fade-out to be heard.
constexpr auto EndLimit = 300ms;
// The SDL device: what it asks for at a time, and the silence it starts with.
constexpr int CallbackFrames = 512;
constexpr int FallbackLeadInMs = 50;

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

} // namespace

// SDL's audio, loaded the first time a machine turns out to have no sound server: every
// start would otherwise pay for the library and all it pulls in. It stays loaded to the
// end, as a linked library would.
struct SdlAudio {
    decltype(&SDL_SetHint) SetHint;
    decltype(&SDL_InitSubSystem) InitSubSystem;
    decltype(&SDL_QuitSubSystem) QuitSubSystem;
    decltype(&SDL_GetError) GetError;
    decltype(&SDL_OpenAudioDevice) OpenAudioDevice;
    decltype(&SDL_PauseAudioDevice) PauseAudioDevice;
    decltype(&SDL_GetAudioDeviceStatus) GetAudioDeviceStatus;
    decltype(&SDL_CloseAudioDevice) CloseAudioDevice;
    decltype(&snd_lib_error_set_handler) SetAlsaErrorHandler; // ALSA comes with SDL
};

namespace {

// SDL's functions, or nothing, and dlerror() says why.
std::unique_ptr<const SdlAudio> LoadSdl()
{
    void* library = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    const auto find = [library]<typename Function>(const char* Name, Function& Out) {
        Out = reinterpret_cast<Function>(dlsym(library, Name));
        return Out != nullptr;
    };
    auto sdl = std::make_unique<SdlAudio>();
    const bool complete = find("SDL_SetHint", sdl->SetHint) && find("SDL_InitSubSystem", sdl->InitSubSystem) &&
                          find("SDL_QuitSubSystem", sdl->QuitSubSystem) && find("SDL_GetError", sdl->GetError) &&
                          find("SDL_OpenAudioDevice", sdl->OpenAudioDevice) &&
                          find("SDL_PauseAudioDevice", sdl->PauseAudioDevice) &&
                          find("SDL_GetAudioDeviceStatus", sdl->GetAudioDeviceStatus) &&
                          find("SDL_CloseAudioDevice", sdl->CloseAudioDevice) &&
                          find("snd_lib_error_set_handler", sdl->SetAlsaErrorHandler);
    return complete ? std::move(sdl) : nullptr;
}

} // namespace

SoundDevice::SoundDevice() = default;

SoundDevice::~SoundDevice()
{
    End();
}

void SoundDevice::Play(int Frequency, int Duration)
{
    Clock::time_point end;
    bool toServer = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        lastPlay_ = now;
        if (now - tonesEnd_ > RestartAfter)
            tonesEnd_ = now;
        tonesEnd_ += std::chrono::milliseconds(Duration);
        end = tonesEnd_;
        if (!ended_)
            samples_.Queue(Frequency, Duration);
        toServer = !ended_ && !fallback_;
    }
    if (toServer)
        pulse_.Play();

    std::unique_lock lock(mutex_);
    if (!connected_ && !ended_)
        Connect(lock);
    // Until the tone's time has passed, and while a stream takes the samples, until
    // they are nearly all taken.
    for (;;) {
        const auto now = Clock::now();
        if (now >= end && (!Flowing() || samples_.QueuedFrames() <= LeftOverFrames))
            break;
        // Awake at the tone's time itself: a later start would make every later tone as late,
        // and the server would run dry in the end.
        changed_.wait_until(lock, now < end ? end : now + 20ms);
    }
    if (!ended_ && !StreamFlowing())
        samples_.Silence(); // what no stream took is not played later; End keeps its own
    lastPlay_ = Clock::now();
}

void SoundDevice::End()
{
    std::unique_lock lock(mutex_);
    if (ended_.exchange(true))
        return;
    // The tone fades out into silence that is queued as a tone is, so that the stream takes
    // it at the server's requests: PipeWire asks nothing more of a stream that left a
    // request unanswered.
    samples_.Silence();
    samples_.Queue(0, IdleSilenceMs + ToneSamples::FadeMs);
    const std::int64_t heard = Rate * IdleSilenceMs / 1000; // the server holds some of it ahead
    // The fade-out is heard only while the stream still flows, though no tone may come now.
    changed_.wait_for(lock, EndLimit, [&] { return !StreamFlowing() || samples_.SilentFrames() >= heard; });
    const std::uint32_t fallback = std::exchange(fallback_, 0);
    lock.unlock();
    pulse_.End();
    if (fallback) {
        sdl_->CloseAudioDevice(fallback); // its callback takes the lock
        sdl_->QuitSubSystem(SDL_INIT_AUDIO);
    }
}

void SoundDevice::Connect(std::unique_lock<std::mutex>& Lock)
{
    connected_ = true;
    changed_.wait_for(Lock, ConnectLimit, [&] { return pulse_.Flowing() || pulse_.Refused(); });
    if (pulse_.Flowing())
        return;
    if (!pulse_.Refused()) {
        lost_ = true;
        Say("the sound server does not answer");
        return;
    }
    // No server listens: SDL's own choice of device, from then on.
    Lock.unlock();
    pulse_.End();
    Lock.lock();
    OpenFallback();
}

bool SoundDevice::OpenFallback()
{
    sdl_ = LoadSdl();
    if (!sdl_) {
        Say("no sound device", dlerror());
        return false;
    }
    sdl_->SetAlsaErrorHandler(QuietAlsa); // ALSA would print its own errors
    sdl_->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    sdl_->SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, program_invocation_short_name);
    sdl_->SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Tone sweep");
    if (sdl_->InitSubSystem(SDL_INIT_AUDIO) != 0) {
        Say("no sound device", sdl_->GetError());
        return false;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = Rate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 1;
    wanted.samples = CallbackFrames;
    wanted.callback = Fill;
    wanted.userdata = this;
    fallback_ = sdl_->OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
    if (!fallback_) {
        Say("no sound device", sdl_->GetError());
        sdl_->QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    samples_.Silence();
    samples_.Queue(0, FallbackLeadInMs);
    sdl_->PauseAudioDevice(fallback_, 0);
    return true;
}

bool SoundDevice::Flowing()
{
    return !ended_ && StreamFlowing();
}

bool SoundDevice::StreamFlowing()
{
    if (fallback_)
        return sdl_->GetAudioDeviceStatus(fallback_) == SDL_AUDIO_PLAYING;
    return pulse_.Flowing();
}

void SoundDevice::Say(const char* What, const char* Why, bool Silently)
{
    const std::string reason = Why && *Why ? std::string(" (") + Why + ")" : "";
    std::fprintf(stderr, "%s: %s%s%s\n", program_invocation_short_name, What, reason.c_str(),
                 Silently ? ": the tones go on silently" : "");
}

void SoundDevice::Fill(void* Self, std::uint8_t* Stream, int Bytes)
{
    auto& device = *static_cast<SoundDevice*>(Self);
    device.Render(std::span(reinterpret_cast<float*>(Stream), Bytes / sizeof(float)));
}

std::size_t SoundDevice::Queued()
{
    std::lock_guard lock(mutex_);
    return std::size_t(samples_.QueuedFrames());
}

void SoundDevice::Render(std::span<float> Out)
{
    {
        std::lock_guard lock(mutex_);
        samples_.Render(Out);
    }
    changed_.notify_all();
}

bool SoundDevice::Idle()
{
    std::lock_guard lock(mutex_);
    return samples_.QueuedFrames() == 0 &&
           (samples_.SilentFrames() >= Rate * IdleSilenceMs / 1000 || Clock::now() - lastPlay_ > IdleAfter);
}

void SoundDevice::Flowing(bool Now)
{
    {
        std::lock_guard lock(mutex_);
        if (Now) {
            if (lost_)
                Say("the sound device is back", "", false);
            lost_ = false;
        } else if (heard_ && !ended_) {
            Say("the sound device went away");
            lost_ = true;
        }
        heard_ = Now;
    }
    changed_.notify_all();
}
