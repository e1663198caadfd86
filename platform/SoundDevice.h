#pragma once
// Tones through the user's sound server (PulseAudio, or PipeWire's PulseAudio service),
// or by way of SDL on a machine without one.
#include "PulseStream.h"
#include "ToneSamples.h"
#include "TonePlayer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct SdlAudio;

// Play queues the tone and returns once little enough of it is left that the next one can
// follow without a gap, and never before the tone's time has passed since the sweep
// began: the pace comes from the sound card's clock, and from the program's own where the
// card has none. A server that does not take the tones (gone, hung, suspended, not there
// yet) is asked again while they go on silently at their pace; it is heard again as soon
// as it takes them. Between sweeps the stream is corked. What the user is told of it is
// queued for a writer of its own (Notices.h): no thread that plays waits on standard error.
class SoundDevice : public TonePlayer, private PulseStream::Source {
public:
    SoundDevice();
    ~SoundDevice() override;
    SoundDevice(const SoundDevice&) = delete;
    SoundDevice& operator=(const SoundDevice&) = delete;

    void Play(int Frequency, int Duration) override;

    // Fades out what plays and lets the sound device go; waits a bounded time, never on a
    // hung sound server for more than about 300 ms. After it tones are silent.
    void End();

private:
    using Clock = std::chrono::steady_clock;
    using State = PulseStream::State;
    static constexpr int Rate = 48000;
    // A stream that has played this much silence since its tones ended may be corked; End
    // waits for this much of its fade-out's silence to be taken.
    static constexpr int IdleSilenceMs = 100;
    static constexpr std::int64_t IdleSilenceFrames = std::int64_t(Rate) * IdleSilenceMs / 1000;

    // Whether the user was last told that the tones are heard.
    enum class Told { Nothing, Heard, Unheard };

    void Connect(std::unique_lock<std::mutex>& Lock);
    void OpenFallback(std::unique_lock<std::mutex>& Lock);
    bool Takes(); // a stream takes the tones
    void Tell(State Now, const std::string& Why);
    void TellUnheard(Clock::time_point Now);
    static void Fill(void* Self, std::uint8_t* Stream, int Bytes);

    // PulseStream::Source, on the stream's thread.
    std::size_t Queued() override;
    void Render(std::span<float> Out) override;
    bool Idle() override;
    void Changed(State Now, const std::string& Why) override;
    void SinkRate(int Rate) override;

    std::mutex mutex_; // guards what follows; taken by the streams' threads too
    std::condition_variable changed_; // a wait can end: samples were taken, a stream came or went
    ToneSamples samples_{Rate};
    Clock::time_point tonesEnd_{}; // when the queued tones are over, on the steady clock
    Clock::time_point lastPlay_{}; // when Play was last called or returned
    bool connected_ = false;       // the first connection was waited for
    bool draining_ = false;        // Play waits for its tone to be taken
    bool ending_ = false;          // End waits for the fade-out to be taken
    Told told_ = Told::Nothing;
    Clock::time_point unheardSince_{}; // the stream suspended or stalled, untold yet
    const char* unheard_ = "";         // which, in the words the user is told
    int sinkRate_ = 0;             // of the sink the stream plays on, once known
    int limitToldFor_ = 0;         // the sink rate whose limit the user was told of
    std::atomic<bool> ended_ = false;

    PulseStream pulse_{*this, Rate};      // last but SDL: its thread ends before the rest goes
    std::unique_ptr<const SdlAudio> sdl_; // SDL, where no server listens
    std::uint32_t fallback_ = 0;          // its device
    std::atomic<bool> fallbackPlays_ = false;
};
