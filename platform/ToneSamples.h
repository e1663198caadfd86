#pragma once
// The samples of a stream of tones: sine tones of exact length, one after the other with
// no gap and no jump in phase, faded in where sound starts from silence and faded out
// where it falls back to silence.
#include <complex>
#include <cstdint>
#include <deque>
#include <span>

class ToneSamples {
public:
    static constexpr float Amplitude = 0.3f;
    static constexpr int FadeMs = 5;

    explicit ToneSamples(int Rate);

    // Appends a tone; Frequency 0 is silence. Lengths in frames are rounded on the running
    // total, so that no rate drifts.
    void Queue(int Frequency, int DurationMs);

    // Frames of queued tones that are not rendered yet.
    std::int64_t QueuedFrames() const { return queuedFrames_; }

    // Drops the queued tones; the sound fades out from where it is.
    void Silence();

    // Frames rendered in silence since the sound last stopped.
    std::int64_t SilentFrames() const { return silentFrames_; }

    // Fills Out with the next frames: the queued tones, or silence where none is queued.
    void Render(std::span<float> Out);

private:
    struct Tone {
        int frequency;
        std::int64_t frames;
    };
    // Frames, up to Limit, that Render may make without Next: inside one tone at full level.
    std::size_t SteadyRun(std::size_t Limit) const;
    float Next();
    float Sample(double Gain) const; // the frame at the phasor's phase
    void Turn();                     // on to the next frame's phase

    int rate_;
    int fadeFrames_;
    std::deque<Tone> queue_;
    std::int64_t queuedFrames_ = 0;
    std::int64_t queuedMs_ = 0;
    // The phase of the tone that sounds or fades out, as a point on the unit circle, and
    // the turn it takes each frame at that tone's frequency.
    std::complex<double> phasor_{1, 0};
    std::complex<double> turn_{1, 0};
    int turnFrequency_ = 0;
    int envelope_ = 0;     // 0 (silent) … fadeFrames_ (full)
    std::int64_t silentFrames_ = 0;
};
