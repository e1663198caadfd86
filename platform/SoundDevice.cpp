#include "SoundDevice.h"

#include "Notices.h"
#include "ProcessEnding.h"

#include <SDL.h>
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cerrno>
#include <memory>
#include <optional>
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
// A stream whose tones ended this long ago may be corked, once they are heard.
constexpr auto IdleAfter = 300ms;
constexpr auto CorkAfter = 50ms;
// What End waits for the fade-out to be heard.
constexpr auto EndLimit = 300ms;
// The SDL device: what it asks for at a time, and the silence it starts with; End waits for
// that much of its fade-out's silence to be taken.
constexpr int CallbackFrames = 512;
constexpr int FallbackLeadInMs = 50;
constexpr int FallbackSilenceMs = 100;

void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// ALSA, which SDL may use, prints its own errors; where it is there at all, it is told not to.
void QuietAlsa()
{
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL); // stays loaded, as SDL's
    if (!alsa)
        return;
    if (auto setHandler = reinterpret_cast<decltype(&snd_lib_error_set_handler)>(
            dlsym(alsa, "snd_lib_error_set_handler")))
        setHandler(QuietAlsaErrors);
}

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
    decltype(&SDL_CloseAudioDevice) CloseAudioDevice;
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
                          find("SDL_CloseAudioDevice", sdl->CloseAudioDevice);
    return complete ? std::move(sdl) : nullptr;
}

} // namespace

SoundDevice::SoundDevice()
{
    PrepareNotices(); // this device may still have something to say as it ends
}

SoundDevice::~SoundDevice()
{
    End();
}

void SoundDevice::Prepare()
{
    if (!ended_)
        pulse_.Play();
}

void SoundDevice::CutAhead()
{
    std::unique_lock lock(mutex_);
    if (!ended_)
        CutAfterHeard(lock);
}

std::int64_t SoundDevice::CutAfterHeard(std::unique_lock<std::mutex>& Lock)
{
    samples_.Drop();
    const std::int64_t written = samples_.Position();
    if (fallback_ || pulse_.Current() != State::Flowing)
        return written;
    const auto now = Clock::now();
    std::optional<std::int64_t> cut = samples_.ToneStartFrom(std::int64_t(clock_.Position(now)));
    while (cut && clock_.HeardAt(*cut, now) - now <= pulse_.ReadAhead())
        cut = samples_.ToneStartFrom(*cut + 1);
    if (!cut) {
        Lock.unlock();
        pulse_.FadeOut(); // all written is taken already: it ends as it is
        Lock.lock();
        return written;
    }
    samples_.CutBackTo(*cut);
    Lock.unlock();
    pulse_.CutBack(std::size_t(written - *cut));
    Lock.lock();
    return *cut;
}

std::int64_t SoundDevice::Play(int Frequency, int Duration)
{
    std::int64_t tone = 0;
    bool toServer = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // A sweep that starts after a pause is timed afresh: the pace does not rush to catch
        // up. (A server's stream starts afresh when it is uncorked.)
        if (now - lastPlay_ > RestartAfter && pulse_.Current() != State::Flowing)
            clock_.Heard(now, double(samples_.Position()), true);
        lastPlay_ = now;
        samples_.Queue(Frequency, Duration);
        tone = samples_.End();
        Say(lines_.Playing(Frequency, ended_ ? 0 : sinkRate_, now));
        toServer = !ended_ && !fallback_;
    }
    if (toServer)
        pulse_.Play();

    std::unique_lock lock(mutex_);
    if (!firstConnectionAwaited_ && !ended_) {
        AwaitFirstConnection(lock);
        if (fallback_) { // opened with its own silence: the first tone follows it
            samples_.Queue(Frequency, Duration);
            tone = samples_.End();
        }
    }
    for (;;) {
        const auto now = Clock::now();
        const Time until = ReturnAt(tone, Duration, now);
        if (now >= until)
            break;
        changed_.wait_until(lock, until);
    }
    if (!Takes())
        samples_.Silence(); // what no stream took is not played later; End keeps its own
    lastPlay_ = Clock::now();
    return tone;
}

SoundDevice::Time SoundDevice::ReturnAt(std::int64_t ToneEnd, int Duration, Time Now) const
{
    const Time heard = clock_.HeardAt(ToneEnd, Now);
    if (fallback_ || ended_)
        return heard;
    return StreamPlan::PlayReturnsAt(pulse_.Current(), pulse_.Lead(), heard, std::chrono::milliseconds(Duration), Now);
}

SoundDevice::Clock::time_point SoundDevice::HeardAt(std::int64_t Tone)
{
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!fallback_ && !ended_ && pulse_.Current() == State::Corked) // its tones are not heard yet
        return now + std::chrono::nanoseconds((Tone - samples_.Position()) * 1'000'000'000 / Rate);
    return clock_.HeardAt(Tone, now);
}

void SoundDevice::OwnClockFrom(Time Now)
{
    clock_.Heard(Now, clock_.Position(Now), true);
}

void SoundDevice::End()
{
    std::unique_lock lock(mutex_);
    if (ended_.exchange(true))
        return;
    const std::int64_t written = CutAfterHeard(lock); // where the sound ends, but for its fade-out
    // The fade-out is heard only while the stream still takes it, though no tone may come now.
    const Time limit = Clock::now() + EndLimit;
    const auto heard = [&] {
        if (fallback_)
            return !fallbackPlays_ || samples_.SilentFrames() >= std::int64_t(Rate) * FallbackSilenceMs / 1000;
        return pulse_.Current() != State::Flowing || clock_.HeardAt(written + FadeFrames, Clock::now()) <= Clock::now();
    };
    while (!heard() && Clock::now() < limit)
        changed_.wait_until(lock, std::min(limit, Clock::now() + 5ms));
    const std::uint32_t fallback = std::exchange(fallback_, 0);
    fallbackPlays_ = false;
    lock.unlock();
    pulse_.End();
    if (fallback) {
        sdl_->CloseAudioDevice(fallback); // its callback takes the lock
        sdl_->QuitSubSystem(SDL_INIT_AUDIO);
    }
}

void SoundDevice::AwaitFirstConnection(std::unique_lock<std::mutex>& Lock)
{
    firstConnectionAwaited_ = true;
    const auto settled = [&] {
        const State now = pulse_.Current();
        return now != State::Idle && now != State::Connecting && now != State::Lost;
    };
    changed_.wait_for(Lock, ConnectLimit, settled);
    const State now = pulse_.Current();
    if (now == State::Refused) {
        // No server listens: SDL's own choice of device, if it has one.
        OpenFallback(Lock);
        return;
    }
    if (!settled())
        Say(lines_.Unanswered());
}

void SoundDevice::OpenFallback(std::unique_lock<std::mutex>& Lock)
{
    // SDL's calls are made without the lock: SDL's audio thread may hold SDL's own lock
    // while its callback waits for ours.
    Lock.unlock();
    std::string failed;
    std::uint32_t device = 0;
    auto sdl = LoadSdl();
    if (!sdl) {
        failed = dlerror();
    } else {
        QuietAlsa();
        sdl->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        sdl->SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, ProgramName().c_str());
        sdl->SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Tone sweep");
        if (sdl->InitSubSystem(SDL_INIT_AUDIO) != 0) {
            failed = sdl->GetError();
        } else {
            SDL_AudioSpec wanted{};
            wanted.freq = Rate;
            wanted.format = AUDIO_F32SYS;
            wanted.channels = 1;
            wanted.samples = CallbackFrames;
            wanted.callback = Fill;
            wanted.userdata = this;
            device = sdl->OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
            if (!device) {
                failed = sdl->GetError();
                sdl->QuitSubSystem(SDL_INIT_AUDIO);
            }
        }
    }
    Lock.lock();
    if (!device) {
        // The server is still asked for, sweep after sweep.
        Say(lines_.NoDevice(failed));
        return;
    }
    if (ended_) { // ended meanwhile
        Lock.unlock();
        sdl->CloseAudioDevice(device);
        sdl->QuitSubSystem(SDL_INIT_AUDIO);
        Lock.lock();
        return;
    }
    sdl_ = std::move(sdl);
    fallback_ = device;
    samples_.Silence();
    samples_.Queue(0, FallbackLeadInMs);
    clock_.Heard(lastPlay_, double(samples_.End()), true); // the silence delays no tone
    lines_.DeviceOpened();
    Lock.unlock();
    pulse_.End(); // SDL plays from now on
    sdl_->PauseAudioDevice(device, 0);
    fallbackPlays_ = true;
    Lock.lock();
}

bool SoundDevice::Takes() const
{
    if (fallback_)
        return fallbackPlays_;
    return StreamPlan::Takes(pulse_.Current());
}

void SoundDevice::Say(const SoundLines::Lines& Said)
{
    for (const std::string& line : Said)
        Notify(line);
}

void SoundDevice::Fill(void* Self, std::uint8_t* Stream, int Bytes)
{
    auto& device = *static_cast<SoundDevice*>(Self);
    std::lock_guard lock(device.mutex_);
    device.samples_.Render(std::span(reinterpret_cast<float*>(Stream), Bytes / sizeof(float)));
}

std::size_t SoundDevice::Queued()
{
    std::lock_guard lock(mutex_);
    return std::size_t(samples_.QueuedFrames());
}

void SoundDevice::Render(std::span<float> Tones, std::span<float> Tail)
{
    std::lock_guard lock(mutex_);
    samples_.Render(Tones);
    samples_.RenderTail(Tail);
}

void SoundDevice::Rest(std::size_t Frames)
{
    std::lock_guard lock(mutex_);
    samples_.Rest(std::int64_t(Frames));
}

SoundDevice::Time SoundDevice::NextHeardAt()
{
    std::lock_guard lock(mutex_);
    return clock_.HeardAt(samples_.Position(), Clock::now());
}

void SoundDevice::Heard(Time At, double Behind, bool Advancing, std::size_t Block)
{
    bool starts = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_ || fallback_)
            return;
        starts = Advancing && !clock_.Advancing();
        const double position = double(samples_.Position()) - Behind;
        if (Block)
            clock_.HeardInBlocks(At, position, Advancing, Block);
        else
            clock_.Heard(At, position, Advancing);
    }
    if (starts)
        changed_.notify_all(); // a Play that waits for a sound that stood waits less now
}

bool SoundDevice::Idle()
{
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Corking flushes what the server holds: not before the fade-out is heard, with room for
    // the server's timing to be a few ms off. (The silence after it may never be: PipeWire
    // run dry leaves the last part of a stream unplayed.)
    return samples_.QueuedFrames() == 0 && now - lastPlay_ > IdleAfter &&
           (pulse_.Current() != State::Flowing || clock_.HeardAt(samples_.Position() + FadeFrames, now) + CorkAfter <= now);
}

void SoundDevice::Changed(State Now, const std::string& Why)
{
    {
        std::lock_guard lock(mutex_);
        if (!ended_)
            Say(lines_.Changed(Now, Why, Clock::now()));
        // Mid-sweep, the tones go on at their pace from what was heard last.
        const auto now = Clock::now();
        if (Now != State::Corked && Now != State::Flowing && now - lastPlay_ <= RestartAfter)
            OwnClockFrom(now);
    }
    changed_.notify_all();
}

void SoundDevice::SinkRate(int Rate)
{
    std::lock_guard lock(mutex_);
    sinkRate_ = Rate;
}

void SoundDevice::SinkMissing(const std::string& Name)
{
    std::lock_guard lock(mutex_);
    Say(lines_.SinkMissing(Name));
}

void SoundDevice::FellBehind()
{
    std::lock_guard lock(mutex_);
    // A program that was stopped (SIGSTOP, a debugger) and goes on again starts its tones
    // afresh: it was not too slow.
    if (!ended_ && Clock::now() - lastPlay_ < RestartAfter)
        Say(lines_.FellBehind());
}

void SoundDevice::Starved()
{
    std::lock_guard lock(mutex_);
    if (!ended_)
        Say(lines_.FellBehind());
}
