#include "ToneSamples.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {
constexpr double TwoPi = 2 * std::numbers::pi;
}

ToneSamples::ToneSamples(int Rate) : rate_(Rate), fadeFrames_(Rate * FadeMs / 1000) {}

void ToneSamples::Queue(int Frequency, int DurationMs)
{
    const auto framesAt = [this](std::int64_t ms) { return (ms * rate_ + 500) / 1000; };
    const std::int64_t frames = framesAt(queuedMs_ + DurationMs) - framesAt(queuedMs_);
    queuedMs_ += DurationMs;
    if (frames <= 0)
        return;
    queue_.push_back({Frequency, frames});
    queuedFrames_ += frames;
}

void ToneSamples::Silence()
{
    queue_.clear();
    position_ += queuedFrames_;
    queuedFrames_ = 0;
}

void ToneSamples::RenderTail(std::span<float> Out) const
{
    ToneSamples after = *this;
    after.Silence();
    after.Render(Out);
}

void ToneSamples::Rest(std::int64_t Frames)
{
    envelope_ = 0;
    silentFrames_ += Frames;
    position_ += Frames;
}

void ToneSamples::Render(std::span<float> Out)
{
    // Silence for want of tones is no place in the stream of tones: the next tone follows
    // the last one.
    const std::int64_t first = position_;
    position_ += std::min(std::int64_t(Out.size()), queuedFrames_);
    std::size_t at = 0;
    while (at < Out.size()) {
        const std::size_t run = SteadyRun(Out.size() - at);
        if (run == 0) {
            Out[at++] = Next();
            if (toneEnded_ && !queue_.empty()) {
                toneStarts_.push_back({first + std::int64_t(at), phasor_, turn_, turnFrequency_, envelope_});
                while (toneStarts_.front().position < first + std::int64_t(at) - rate_)
                    toneStarts_.pop_front();
            }
            continue;
        }
        // Most frames lie inside a tone at full level, and need none of Next's checks.
        queue_.front().frames -= std::int64_t(run);
        queuedFrames_ -= std::int64_t(run);
        silentFrames_ = 0;
        for (float& sample : Out.subspan(at, run)) {
            sample = Sample(1.0);
            Turn();
        }
        at += run;
    }
}

std::optional<std::int64_t> ToneSamples::ToneStartFrom(std::int64_t From) const
{
    for (const ToneStart& start : toneStarts_)
        if (start.position >= From)
            return start.position;
    return std::nullopt;
}

void ToneSamples::CutBackTo(std::int64_t At)
{
    while (!toneStarts_.empty() && toneStarts_.back().position > At)
        toneStarts_.pop_back();
    if (toneStarts_.empty() || toneStarts_.back().position != At)
        return;
    const ToneStart& start = toneStarts_.back();
    position_ = start.position;
    phasor_ = start.phasor;
    turn_ = start.turn;
    turnFrequency_ = start.turnFrequency;
    envelope_ = start.envelope;
    toneStarts_.pop_back();
    Drop();
}

void ToneSamples::Drop()
{
    queue_.clear();
    queuedFrames_ = 0;
}

std::size_t ToneSamples::SteadyRun(std::size_t Limit) const
{
    if (queue_.empty() || envelope_ == 0 || envelope_ != fadeFrames_)
        return 0;
    const Tone& tone = queue_.front();
    if (tone.frequency == 0 || tone.frequency != turnFrequency_)
        return 0;
    // The tone's last frame is Next's: it ends the tone.
    return std::size_t(std::min<std::int64_t>(tone.frames - 1, std::int64_t(Limit)));
}

float ToneSamples::Next()
{
    bool sounding = false;
    toneEnded_ = false;
    if (!queue_.empty()) {
        Tone& tone = queue_.front();
        if (tone.frequency > 0) {
            if (envelope_ == 0)
                phasor_ = {1, 0}; // start from silence on a zero crossing
            if (tone.frequency != turnFrequency_) {
                const double increment = TwoPi * tone.frequency / rate_;
                turn_ = {std::cos(increment), std::sin(increment)};
                turnFrequency_ = tone.frequency;
            }
            sounding = true;
        }
        if (--tone.frames == 0) {
            queue_.pop_front();
            toneEnded_ = true;
            // Once a tone, so that rounding cannot grow or shrink the phasor.
            phasor_ /= std::abs(phasor_);
        }
        --queuedFrames_;
    }
    // Fade in towards a tone, or out of the last one, a frame at a time.
    if (sounding && envelope_ < fadeFrames_)
        ++envelope_;
    else if (!sounding && envelope_ > 0)
        --envelope_;
    if (envelope_ == 0) {
        ++silentFrames_;
        return 0;
    }
    silentFrames_ = 0;
    const float sample =
        Sample(envelope_ == fadeFrames_ ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * envelope_ / fadeFrames_));
    Turn();
    return sample;
}

float ToneSamples::Sample(double Gain) const
{
    return static_cast<float>(Amplitude * Gain * phasor_.imag());
}

void ToneSamples::Turn()
{
    // The phase advances by turning the phasor, not by a sine a frame. Written out, since
    // the library's complex product checks for infinities on every call.
    phasor_ = {phasor_.real() * turn_.real() - phasor_.imag() * turn_.imag(),
               phasor_.real() * turn_.imag() + phasor_.imag() * turn_.real()};
}
