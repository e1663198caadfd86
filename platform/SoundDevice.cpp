#include "SoundDevice.h"

#include "Notices.h"

#include <SDL.h>
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cerrno>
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
// While it waits for that, Play looks again this often in case no one says.
constexpr auto DrainLimit = 100ms;
// A stream whose tones ended this long ago may be corked.
constexpr auto IdleAfter = 300ms;
// A stream suspended or stalled for less than this is not told of: it is heard again as soon
// as the server takes samples.
constexpr auto UnheardTold = 500ms;
// What End waits for the fade-out to be heard.
constexpr auto EndLimit = 300ms;
// The SDL device: what it asks for at a time, and the silence it starts with.
constexpr int CallbackFrames = 512;
constexpr int FallbackLeadInMs = 50;

std::string Line(const std::string& What, const std::string& Why = "", bool Silently = true)
{
    return std::string(program_invocation_short_name) + ": " + What + (Why.empty() ? "" : " (" + Why + ")") +
           (Silently ? ": the tones go on silently" : "");
}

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
        TellUnheard(now);
        if (sinkRate_ && Frequency > sinkRate_ / 2 && limitToldFor_ != sinkRate_ && !ended_) {
            limitToldFor_ = sinkRate_;
            Notify(Line("the sound device plays tones only up to " + std::to_string(sinkRate_ / 2) +
                            " Hz, half its rate of " + std::to_string(sinkRate_) + " Hz",
                        "", false) +
                   ": higher ones are not heard");
        }
    }
    if (toServer)
        pulse_.Play(end);

    std::unique_lock lock(mutex_);
    if (!connected_ && !ended_)
        Connect(lock);
    // Until the tone's time has passed, and while a stream takes the samples, until
    // they are nearly all taken. A wake-up costs more than the tone's own work, so the wait
    // ends once: at the tone's time where the tone is taken by then, and else once it is.
    bool handedOver = false; // what fits was handed to the server at the tone's time
    for (;;) {
        const auto now = Clock::now();
        const bool taken = ended_ || !Takes() || samples_.QueuedFrames() <= LeftOverFrames;
        if (now >= end && taken)
            break;
        if (now < end && (taken || fallback_ || pulse_.AsksBy(end))) {
            // Awake at the tone's time itself: a later start would make every later tone as
            // late, and the server would run dry in the end.
            changed_.wait_until(lock, end);
            continue;
        }
        if (now >= end && !handedOver && toServer) {
            // The request that was to take the tone has not come.
            handedOver = true;
            lock.unlock();
            pulse_.Play(now);
            lock.lock();
            continue;
        }
        draining_ = true;
        changed_.wait_until(lock, std::max(now, end) + DrainLimit);
        draining_ = false;
    }
    if (!ended_ && !Takes())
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
    // The fade-out is heard only while the stream still takes it, though no tone may come now.
    ending_ = true;
    changed_.wait_for(lock, EndLimit, [&] { return !Takes() || samples_.SilentFrames() >= IdleSilenceFrames; });
    ending_ = false;
    const std::uint32_t fallback = std::exchange(fallback_, 0);
    fallbackPlays_ = false;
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
    if (!settled() && told_ == Told::Nothing) {
        told_ = Told::Unheard;
        Notify(Line("the sound server does not answer"));
    }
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
        sdl->SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, program_invocation_short_name);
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
        if (told_ != Told::Unheard) {
            told_ = Told::Unheard;
            Notify(Line("no sound device", failed));
        }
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
    told_ = Told::Heard;
    Lock.unlock();
    pulse_.End(); // SDL plays from now on
    sdl_->PauseAudioDevice(device, 0);
    fallbackPlays_ = true;
    Lock.lock();
}

bool SoundDevice::Takes()
{
    if (fallback_)
        return fallbackPlays_;
    const State now = pulse_.Current();
    return now == State::Corked || now == State::Flowing;
}

void SoundDevice::Tell(State Now, const std::string& Why)
{
    switch (Now) {
    case State::Corked:
    case State::Flowing:
        if (told_ == Told::Unheard)
            Notify(Line("the sound device is back", "", false));
        told_ = Told::Heard;
        break;
    case State::Suspended:
    case State::Stalled:
        // Told once it lasts: a server wakes a sink by suspending it for a moment, and one
        // that was idle may take a while to ask for samples.
        if (told_ != Told::Unheard && unheardSince_ == Clock::time_point{}) {
            unheardSince_ = Clock::now();
            unheard_ = Now == State::Suspended ? "the sound device is suspended" : "the sound device went away";
        }
        return;
    case State::Lost:
    case State::Refused:
        // The first connection's loss is told by Connect, which knows more.
        if (told_ == Told::Heard) {
            told_ = Told::Unheard;
            Notify(Line("the sound device went away"));
        }
        break;
    case State::Denied:
        if (told_ != Told::Unheard)
            Notify(Line("the sound server refused the connection", Why));
        told_ = Told::Unheard;
        break;
    case State::Failed:
        if (told_ != Told::Unheard)
            Notify(Line("no sound device", Why));
        told_ = Told::Unheard;
        break;
    case State::Idle:
    case State::Connecting:
    case State::Ended:
        break;
    }
    unheardSince_ = {};
}

void SoundDevice::TellUnheard(Clock::time_point Now)
{
    if (unheardSince_ == Clock::time_point{} || Now - unheardSince_ < UnheardTold)
        return;
    unheardSince_ = {};
    told_ = Told::Unheard;
    Notify(Line(unheard_));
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
    bool waitEnds = false;
    {
        std::lock_guard lock(mutex_);
        samples_.Render(Out);
        waitEnds = (draining_ && samples_.QueuedFrames() <= LeftOverFrames) ||
                   (ending_ && samples_.SilentFrames() >= IdleSilenceFrames);
    }
    if (waitEnds)
        changed_.notify_all();
}

bool SoundDevice::Idle()
{
    std::lock_guard lock(mutex_);
    return samples_.QueuedFrames() == 0 &&
           (samples_.SilentFrames() >= IdleSilenceFrames || Clock::now() - lastPlay_ > IdleAfter);
}

void SoundDevice::Changed(State Now, const std::string& Why)
{
    {
        std::lock_guard lock(mutex_);
        if (!ended_)
            Tell(Now, Why);
    }
    changed_.notify_all();
}

void SoundDevice::SinkRate(int Rate)
{
    std::lock_guard lock(mutex_);
    sinkRate_ = Rate;
}
