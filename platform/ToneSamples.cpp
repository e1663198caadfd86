#include "ToneSamples.h"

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
    queuedFrames_ = 0;
}

void ToneSamples::Render(std::span<float> Out)
{
    for (float& sample : Out)
        sample = Next();
}

float ToneSamples::Next()
{
    bool sounding = false;
    if (!queue_.empty()) {
        Tone& tone = queue_.front();
        if (tone.frequency > 0) {
            if (envelope_ == 0)
                phase_ = 0; // start from silence on a zero crossing
            increment_ = TwoPi * tone.frequency / rate_;
            sounding = true;
        }
        if (--tone.frames == 0)
            queue_.pop_front();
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
    const double gain =
        envelope_ == fadeFrames_ ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * envelope_ / fadeFrames_);
    const auto sample = static_cast<float>(Amplitude * gain * std::sin(phase_));
    phase_ += increment_;
    if (phase_ >= TwoPi)
        phase_ -= TwoPi;
    return sample;
}
