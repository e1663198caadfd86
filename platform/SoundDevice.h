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

struct SdlAudio;

// Play queues the tone and returns once little enough of it is left that the next one can
// follow without a gap, and never before the tone's time has passed since the sweep
// began: the pace comes from the sound card's clock, and from the program's own where the
// card has none. A server that does not take the tones (gone, hung, not there yet) is
// asked again while they go on silently at their pace; it is heard again as soon as it
// takes them. Between sweeps the stream is corked.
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
    static constexpr int Rate = 48000;

    void Connect(std::unique_lock<std::mutex>& Lock);
    bool OpenFallback();
    bool Flowing();       // a stream takes the tones, and they may still come
    bool StreamFlowing(); // a stream takes samples
    void Say(const char* What, const char* Why = "", bool Silently = true);
    static void Fill(void* Self, std::uint8_t* Stream, int Bytes);

    // PulseStream::Source, on the stream's thread.
    std::size_t Queued() override;
    void Render(std::span<float> Out) override;
    bool Idle() override;
    void Flowing(bool Now) override;

    std::mutex mutex_; // guards what follows; taken by the streams' threads too
    std::condition_variable changed_; // samples were taken, or a stream came or went
    ToneSamples samples_{Rate};
    Clock::time_point tonesEnd_{}; // when the queued tones are over, on the steady clock
    Clock::time_point lastPlay_{}; // when Play was last called or returned
    bool connected_ = false;       // the first connection was waited for
    bool heard_ = false;           // the server took the tones when last heard of
    bool lost_ = false;            // the tones go on silently, and it was said
    std::atomic<bool> ended_ = false;

    PulseStream pulse_{*this, Rate};      // last: its thread ends before the rest goes
    std::unique_ptr<const SdlAudio> sdl_; // SDL, where no server listens
    std::uint32_t fallback_ = 0;          // its device
};
