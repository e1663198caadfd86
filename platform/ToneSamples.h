#pragma once
// The samples of a stream of tones: sine tones of exact length, one after the other with
// no gap and no jump in phase, faded in where sound starts from silence and faded out
// where it falls back to silence.
#include <complex>
#include <cstdint>
#include <deque>
#include <optional>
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

    // Where the next frame stands in the stream of tones: frames of tones rendered, dropped
    // or rested so far.
    std::int64_t Position() const { return position_; }
    // Where the queued tones end.
    std::int64_t End() const { return position_ + queuedFrames_; }

    // Drops the queued tones, as if their time had passed; the sound fades out from where it
    // is.
    void Silence();

    // Frames rendered in silence since the sound last stopped.
    std::int64_t SilentFrames() const { return silentFrames_; }

    // Fills Out with the next frames: the queued tones, or silence where none is queued.
    void Render(std::span<float> Out);
    // Fills Out with what would follow if the queued tones were dropped now: the fade-out and
    // silence. Nothing moves on.
    void RenderTail(std::span<float> Out) const;
    // Frames of such a tail were heard as they were: the sound is silent after them, and
    // the next tone starts from silence.
    void Rest(std::int64_t Frames);

    // Where the first tone that Render began at or after frame From begins, if it is not
    // longer ago than a second of frames; else nothing.
    std::optional<std::int64_t> ToneStartFrom(std::int64_t From) const;
    // Takes the stream of tones back to At, a start of ToneStartFrom, as if the tones from
    // there had never been queued: the next frames are the fade-out of the tone before it.
    void CutBackTo(std::int64_t At);
    // Drops the queued tones that are not rendered yet; where they would be stays the end.
    void Drop();

private:
    struct Tone {
        int frequency;
        std::int64_t frames;
    };
    // What the sound was at the start of a tone: enough to render on from there.
    struct ToneStart {
        std::int64_t position;
        std::complex<double> phasor;
        std::complex<double> turn;
        int turnFrequency;
        int envelope;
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
    std::int64_t position_ = 0;
    // The phase of the tone that sounds or fades out, as a point on the unit circle, and
    // the turn it takes each frame at that tone's frequency.
    std::complex<double> phasor_{1, 0};
    std::complex<double> turn_{1, 0};
    int turnFrequency_ = 0;
    int envelope_ = 0;     // 0 (silent) … fadeFrames_ (full)
    std::int64_t silentFrames_ = 0;
    bool toneEnded_ = false;           // by the frame Next made last
    std::deque<ToneStart> toneStarts_; // of the tones rendered in the last second
};
