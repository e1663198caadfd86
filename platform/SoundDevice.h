#pragma once
// Tones through the user's sound server (PulseAudio, or PipeWire's PulseAudio service),
// or by way of SDL on a machine without one.
#include "HeardClock.h"
#include "PulseStream.h"
#include "SoundLines.h"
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

// Play queues the tone and returns when the next one is to be queued: as far ahead of what
// the listener hears as the server needs, by the server's own account of when its samples
// are heard. Where no server says (SDL, no device, a server that is gone, hung or
// suspended), the tones go on at their own pace since the sweep began, silently where
// nothing takes them; a server is heard again as soon as it takes them. Between sweeps the
// stream is corked. What the user is told of it is queued for a writer of its own
// (Notices.h): no thread that plays waits on standard error.
class SoundDevice : public TonePlayer, private PulseStream::Source {
public:
    SoundDevice();
    ~SoundDevice() override;
    SoundDevice(const SoundDevice&) = delete;
    SoundDevice& operator=(const SoundDevice&) = delete;

    std::int64_t Play(int Frequency, int Duration) override;
    Clock::time_point HeardAt(std::int64_t Tone) override;

    // Connects to the sound server ahead of the first tone, with the stream corked.
    void Prepare();
    // No tone is to follow the one heard now: it fades out at its end, where the server has
    // not taken what follows yet, and at the first end of a tone it has not taken else.
    void CutAhead();
    // Fades out what plays and lets the sound device go; waits a bounded time, never on a
    // hung sound server for more than about 300 ms. After it tones are silent.
    void End();

private:
    using Time = Clock::time_point;
    using State = PulseStream::State;
    static constexpr int Rate = 48000;
    static constexpr std::int64_t FadeFrames = std::int64_t(Rate) * ToneSamples::FadeMs / 1000;

    void AwaitFirstConnection(std::unique_lock<std::mutex>& Lock);
    // Drops the tones not handed over, and ends those handed over with a fade-out after the
    // tone heard now, or the first that the server has not taken yet; returns where.
    std::int64_t CutAfterHeard(std::unique_lock<std::mutex>& Lock);
    void OpenFallback(std::unique_lock<std::mutex>& Lock);
    // Where a stream takes the tones: the server's, or SDL's device.
    bool Takes() const;
    // Play returns then, for a tone that ends at frame ToneEnd and lasts Duration ms.
    Time ReturnAt(std::int64_t ToneEnd, int Duration, Time Now) const;
    // The tones go on at their own pace from the frame heard now, mid-sweep.
    void OwnClockFrom(Time Now);
    static void Say(const SoundLines::Lines& Said);
    static void Fill(void* Self, std::uint8_t* Stream, int Bytes);

    // PulseStream::Source, on the stream's thread.
    std::size_t Queued() override;
    void Render(std::span<float> Tones, std::span<float> Tail) override;
    void Rest(std::size_t Frames) override;
    Time NextHeardAt() override;
    void Heard(Time At, double Behind, bool Advancing, std::size_t Block) override;
    bool Idle() override;
    void Changed(State Now, const std::string& Why) override;
    void SinkRate(int Rate) override;
    void SinkMissing(const std::string& Name) override;
    void FellBehind() override;
    void Starved() override;

    mutable std::mutex mutex_; // guards what follows; taken by the streams' threads too
    std::condition_variable changed_; // a wait can end: a stream came, went or starts to play
    ToneSamples samples_{Rate};
    HeardClock clock_{Rate};
    SoundLines lines_;
    Time lastPlay_{};                       // when Play was last called or returned
    bool firstConnectionAwaited_ = false;
    int sinkRate_ = 0;                      // of the sink the stream plays on, once known
    std::atomic<bool> ended_ = false;

    PulseStream pulse_{*this, Rate};      // last but SDL: its thread ends before the rest goes
    std::unique_ptr<const SdlAudio> sdl_; // SDL, where no server listens
    std::uint32_t fallback_ = 0;          // its device
    std::atomic<bool> fallbackPlays_ = false;
};
