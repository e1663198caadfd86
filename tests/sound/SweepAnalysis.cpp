#include "SweepAnalysis.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <tuple>

namespace sweep_analysis {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Where sound starts and ends, relative to the level of the loudest 1 ms blocks.
constexpr double kSoundThreshold = 0.01;
// Below this level (about -60 dBFS) a recording holds no sweep, only noise or dither.
constexpr float kMinimumLevel = 0.001f;
// That many of the loudest blocks are skipped, so that a few clicks cannot set the level.
constexpr std::size_t kLevelSkippedBlocks = 9;
// Quiet stretches shorter than this still belong to the sweep (its gaps, its slowest
// zero crossings); longer ones separate it from unrelated noises such as stream pops.
constexpr double kMergeQuietSeconds = 0.5;
// A high quantile rather than the maximum, so that clicks do not inflate the amplitude.
constexpr double kAmplitudeQuantile = 0.995;

// Each end of the sweep is aligned on this many tones (fewer for short plans); the part
// at or above kAlignMinHz is used only if it holds at least kMinAlignRangeTones tones.
constexpr int kAlignTones = 25;
constexpr int kMinAlignRangeTones = 2 * kAlignTones;
// Search range around the predicted position: covers a misjudged coarse onset (slowly
// rising lowest tones) and pace errors of a few percent.
constexpr double kAlignSlackSeconds = 0.25;
constexpr double kAlignSlackFraction = 0.02;

// Pitch is measured away from the tone boundaries, so that an alignment error of up to
// this much does not mix neighbouring tones.
constexpr double kPitchMarginMs = 2.0;

// The ideal played signal at any (fractional) index of the sweep: index 0 is where the
// fade-in starts, Length() where the last tone ends and its fade-out tail begins.
class IdealSweep {
public:
    IdealSweep(int rate, const SweepPlan& plan)
        : rate_(rate), firstHz_(plan.firstHz),
          fadeSamples_(std::max<std::int64_t>(1, std::llround(kFadeMs * rate / 1000.0)))
    {
        boundaries_.reserve(plan.tones + 1);
        phases_.reserve(plan.tones + 1);
        double phase = 0;
        for (int k = 0; k <= plan.tones; ++k) {
            // Each boundary rounded from the exact cumulative time, so rounding never drifts.
            const std::int64_t boundary = (std::int64_t{k} * plan.toneMs * rate + 500) / 1000;
            if (k > 0) {
                const std::int64_t length = boundary - boundaries_.back();
                phase = std::fmod(phase + kTwoPi * ToneHz(k - 1) * static_cast<double>(length) / rate, kTwoPi);
            }
            boundaries_.push_back(boundary);
            phases_.push_back(phase);
        }
    }

    int Tones() const { return static_cast<int>(boundaries_.size()) - 1; }
    std::int64_t Boundary(int tone) const { return boundaries_[tone]; }
    std::int64_t Length() const { return boundaries_.back(); }
    std::int64_t TailEnd() const { return Length() + fadeSamples_; }
    double ToneHz(int tone) const { return firstHz_ + tone; }

    // The tone playing at `index`; before the sweep the first, in the tail the last.
    int ToneAt(double index) const
    {
        const auto after =
            std::upper_bound(boundaries_.begin(), boundaries_.end() - 1, index,
                             [](double value, std::int64_t b) { return value < static_cast<double>(b); });
        return std::clamp(static_cast<int>(after - boundaries_.begin()) - 1, 0, Tones() - 1);
    }

    // The ideal signal and its quadrature (same gain, phase advanced by a quarter period).
    struct Quadrature {
        double sine = 0;
        double cosine = 0;
    };

    Quadrature QuadratureAt(double index) const
    {
        if (index < 0 || index >= static_cast<double>(TailEnd()))
            return {};
        const int tone = ToneAt(index);
        const double phase =
            phases_[tone] + kTwoPi * ToneHz(tone) * (index - static_cast<double>(boundaries_[tone])) / rate_;
        double gain = 1;
        const auto fade = static_cast<double>(fadeSamples_);
        if (index < fade)
            gain *= 0.5 * (1 - std::cos(std::numbers::pi * index / fade));
        const double intoTail = index - static_cast<double>(Length());
        if (intoTail >= 0)
            gain *= 0.5 * (1 + std::cos(std::numbers::pi * intoTail / fade));
        return {gain * std::sin(phase), gain * std::cos(phase)};
    }

    double Value(double index) const { return QuadratureAt(index).sine; }

private:
    int rate_;
    int firstHz_;
    std::int64_t fadeSamples_;
    std::vector<std::int64_t> boundaries_; // Tones() + 1 entries, the last is Length()
    std::vector<double> phases_;           // phase at each boundary
};

// Linear map between sweep indices and recording sample indices.
struct Alignment {
    double onset = 0;   // recording index of sweep index 0
    double stretch = 1; // recording samples per sweep sample
    double ToRecording(double sweepIndex) const { return onset + sweepIndex * stretch; }
    double ToSweep(double sample) const { return (sample - onset) / stretch; }
};

struct SoundRegion {
    std::int64_t begin = 0;
    std::int64_t end = 0;
};

std::optional<SoundRegion> FindSound(std::span<const float> samples, int rate)
{
    const std::size_t blockLength = std::max(1, rate / 1000);
    const std::size_t blockCount = (samples.size() + blockLength - 1) / blockLength;
    if (blockCount == 0)
        return std::nullopt;
    std::vector<float> peaks(blockCount, 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i)
        peaks[i / blockLength] = std::max(peaks[i / blockLength], std::abs(samples[i]));

    std::vector<float> sorted = peaks;
    const std::size_t levelRank = std::min(kLevelSkippedBlocks, blockCount - 1);
    std::nth_element(sorted.begin(), sorted.begin() + levelRank, sorted.end(), std::greater<>());
    if (sorted[levelRank] < kMinimumLevel)
        return std::nullopt;
    const double threshold = kSoundThreshold * sorted[levelRank];

    // The sweep is the loud run (allowing short quiet stretches) with the most loud blocks.
    const auto mergeBlocks = static_cast<std::size_t>(kMergeQuietSeconds * 1000.0);
    std::size_t bestFirst = 0, bestLast = 0, bestLoud = 0;
    std::size_t runFirst = 0, runLast = 0, runLoud = 0;
    for (std::size_t b = 0; b < blockCount; ++b) {
        if (peaks[b] <= threshold)
            continue;
        if (runLoud > 0 && b - runLast > mergeBlocks)
            runLoud = 0;
        if (runLoud == 0)
            runFirst = b;
        runLast = b;
        if (++runLoud > bestLoud)
            std::tie(bestFirst, bestLast, bestLoud) = std::tuple(runFirst, runLast, runLoud);
    }
    if (bestLoud == 0)
        return std::nullopt;

    SoundRegion region;
    for (std::size_t i = bestFirst * blockLength; i < samples.size(); ++i)
        if (std::abs(samples[i]) > threshold) {
            region.begin = static_cast<std::int64_t>(i);
            break;
        }
    for (std::size_t i = std::min(samples.size(), (bestLast + 1) * blockLength); i-- > 0;)
        if (std::abs(samples[i]) > threshold) {
            region.end = static_cast<std::int64_t>(i) + 1;
            break;
        }
    return region;
}

double EstimateAmplitude(std::span<const float> samples, SoundRegion region)
{
    std::vector<float> magnitudes;
    magnitudes.reserve(static_cast<std::size_t>(region.end - region.begin));
    for (auto i = region.begin; i < region.end; ++i)
        magnitudes.push_back(std::abs(samples[i]));
    const auto rank = static_cast<std::size_t>(kAmplitudeQuantile * static_cast<double>(magnitudes.size() - 1));
    std::nth_element(magnitudes.begin(), magnitudes.begin() + rank, magnitudes.end());
    return magnitudes[rank];
}

// A complex spectrum as separate real and imaginary parts: plain double arithmetic keeps
// the transform fast in unoptimised builds too.
struct Spectrum {
    std::vector<double> real;
    std::vector<double> imaginary;
};

// In-place radix-2 FFT; the size must be a power of two.
void Fft(Spectrum& data, bool inverse)
{
    double* re = data.real.data();
    double* im = data.imaginary.data();
    const std::size_t n = data.real.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // Twiddles from direct cos/sin: a running product would lose precision at 2^20 points.
    std::vector<double> cosineTable(n / 2), sineTable(n / 2);
    double* cosines = cosineTable.data();
    double* sines = sineTable.data();
    const double sign = inverse ? 1.0 : -1.0;
    for (std::size_t i = 0; i < n / 2; ++i) {
        const double angle = sign * kTwoPi * static_cast<double>(i) / static_cast<double>(n);
        cosines[i] = std::cos(angle);
        sines[i] = std::sin(angle);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const std::size_t half = length / 2, stride = n / length;
        for (std::size_t start = 0; start < n; start += length) {
            for (std::size_t j = 0; j < half; ++j) {
                const std::size_t even = start + j, odd = even + half;
                const double c = cosines[j * stride], s = sines[j * stride];
                const double oddRe = re[odd] * c - im[odd] * s;
                const double oddIm = re[odd] * s + im[odd] * c;
                re[odd] = re[even] - oddRe;
                im[odd] = im[even] - oddIm;
                re[even] += oddRe;
                im[even] += oddIm;
            }
        }
    }
    if (inverse) {
        for (std::size_t i = 0; i < n; ++i) {
            re[i] /= static_cast<double>(n);
            im[i] /= static_cast<double>(n);
        }
    }
}

// result[lag] = Σ_i window[lag + i] · segment[i], for lag in [0, window.size() - segment.size()].
// Both real signals share one transform: window as the real part, segment as the imaginary.
std::vector<double> CrossCorrelate(const std::vector<double>& window, const std::vector<double>& segment)
{
    std::size_t n = 2;
    while (n < window.size())
        n <<= 1;
    Spectrum both{window, segment};
    both.real.resize(n, 0.0);
    both.imaginary.resize(n, 0.0);
    Fft(both, false);
    // With Z = W + iS: W[k] = (Z[k] + conj Z[n-k]) / 2, S[k] = (Z[k] - conj Z[n-k]) / 2i;
    // the product W[k] · conj S[k] is the spectrum of the correlation.
    Spectrum product{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t mirror = (n - k) % n;
        const double zRe = both.real[k], zIm = both.imaginary[k];
        const double mRe = both.real[mirror], mIm = -both.imaginary[mirror];
        const double wRe = 0.5 * (zRe + mRe), wIm = 0.5 * (zIm + mIm);
        const double sRe = 0.5 * (zIm - mIm), sIm = -0.5 * (zRe - mRe);
        product.real[k] = wRe * sRe + wIm * sIm;
        product.imaginary[k] = wIm * sRe - wRe * sIm;
    }
    Fft(product, true);
    product.real.resize(window.size() - segment.size() + 1);
    return product.real;
}

struct SegmentMatch {
    double recordingStart = 0; // recording index where the segment's first sample fits best
    double quality = 0;
};

// Best fit of the ideal sweep's indices [sweepBegin, sweepEnd) to the recording, searched
// within `slack` samples of `predictedStart`.
SegmentMatch MatchSegment(std::span<const float> samples, const IdealSweep& sweep, std::int64_t sweepBegin,
                          std::int64_t sweepEnd, double predictedStart, double slack)
{
    std::vector<double> segment;
    segment.reserve(static_cast<std::size_t>(sweepEnd - sweepBegin));
    for (auto i = sweepBegin; i < sweepEnd; ++i)
        segment.push_back(sweep.Value(static_cast<double>(i)));

    const auto windowStart = static_cast<std::int64_t>(std::floor(predictedStart - slack));
    const auto windowEnd =
        static_cast<std::int64_t>(std::ceil(predictedStart + slack)) + static_cast<std::int64_t>(segment.size());
    std::vector<double> window(static_cast<std::size_t>(windowEnd - windowStart), 0.0);
    const auto sampleCount = static_cast<std::int64_t>(samples.size());
    for (auto i = std::max<std::int64_t>(windowStart, 0); i < std::min(windowEnd, sampleCount); ++i)
        window[static_cast<std::size_t>(i - windowStart)] = samples[static_cast<std::size_t>(i)];

    // Normalised by the recording's energy under the segment: otherwise a louder stretch of
    // the recording could outscore the true fit, which happens around the slowly rising
    // lowest tones.
    std::vector<double> score = CrossCorrelate(window, segment);
    std::vector<double> energyBefore(window.size() + 1, 0.0);
    for (std::size_t i = 0; i < window.size(); ++i)
        energyBefore[i + 1] = energyBefore[i] + window[i] * window[i];
    for (std::size_t lag = 0; lag < score.size(); ++lag) {
        const double energy = energyBefore[lag + segment.size()] - energyBefore[lag];
        score[lag] = energy > 0 ? score[lag] / std::sqrt(energy) : 0.0;
    }
    const auto best = static_cast<std::size_t>(std::max_element(score.begin(), score.end()) - score.begin());

    double offset = static_cast<double>(best);
    if (best > 0 && best + 1 < score.size()) {
        const double before = score[best - 1], peak = score[best], after = score[best + 1];
        const double curvature = before - 2 * peak + after;
        if (curvature < 0)
            offset += 0.5 * (before - after) / curvature;
    }

    double segmentEnergy = 0;
    for (const double value : segment)
        segmentEnergy += value * value;
    return {static_cast<double>(windowStart) + offset,
            segmentEnergy > 0 ? score[best] / std::sqrt(segmentEnergy) : 0.0};
}

struct FittedAlignment {
    Alignment alignment;
    double startQuality = 0;
    double endQuality = 0;
};

// Aligns the ideal sweep near its start and near its end; the two fits give onset and stretch.
FittedAlignment Align(std::span<const float> samples, int rate, const IdealSweep& sweep, int firstHz, SoundRegion sound)
{
    const int tones = sweep.Tones();
    int rangeFirst = std::clamp(kAlignMinHz - firstHz, 0, tones);
    if (tones - rangeFirst < kMinAlignRangeTones)
        rangeFirst = 0;
    const int rangeTones = tones - rangeFirst;
    const int segmentTones = std::clamp(rangeTones / 2, 1, kAlignTones);

    const double coarseStretch =
        std::clamp(static_cast<double>(sound.end - sound.begin) / static_cast<double>(sweep.Length()), 0.5, 2.0);
    const auto slack = [&](double distance) { return kAlignSlackSeconds * rate + kAlignSlackFraction * distance; };

    const std::int64_t startBegin = sweep.Boundary(rangeFirst);
    const std::int64_t startEnd = sweep.Boundary(rangeFirst + segmentTones);
    const double startDistance = static_cast<double>(startBegin) * coarseStretch;
    const SegmentMatch start = MatchSegment(samples, sweep, startBegin, startEnd,
                                            static_cast<double>(sound.begin) + startDistance, slack(startDistance));
    const double startCentre = 0.5 * static_cast<double>(startEnd - startBegin);

    if (segmentTones == rangeTones) // a single tone: nothing to measure the stretch against
        return {{start.recordingStart - static_cast<double>(startBegin), 1.0}, start.quality, start.quality};

    const std::int64_t endBegin = sweep.Boundary(tones - segmentTones);
    const std::int64_t endEnd = sweep.TailEnd();
    const double endDistance = static_cast<double>(endBegin - startBegin) * coarseStretch;
    const SegmentMatch end =
        MatchSegment(samples, sweep, endBegin, endEnd, start.recordingStart + endDistance, slack(endDistance));
    const double endCentre = 0.5 * static_cast<double>(endEnd - endBegin);

    // A stretched segment fits best where its centre meets the recording's.
    const double sweepSpan = static_cast<double>(endBegin - startBegin) + endCentre - startCentre;
    const double recordingSpan = end.recordingStart - start.recordingStart + endCentre - startCentre;
    const double stretch = recordingSpan / sweepSpan;
    const double onset = start.recordingStart + startCentre - (static_cast<double>(startBegin) + startCentre) * stretch;
    return {{onset, stretch}, start.quality, end.quality};
}

// The ideal sweep fitted in gain and phase to the recording samples [from, to): the sound
// path may shift and scale the slowest tones, so the globally aligned sweep alone would
// misplace their zero crossings.
class LocalFit {
public:
    LocalFit(std::span<const float> samples, const IdealSweep& sweep, const Alignment& alignment, std::int64_t from,
             std::int64_t to)
        : sweep_(sweep), alignment_(alignment)
    {
        double sineSine = 0, cosineCosine = 0, sineCosine = 0, sampleSine = 0, sampleCosine = 0;
        for (auto i = from; i < to; ++i) {
            const auto basis = At(i);
            const double sample = samples[static_cast<std::size_t>(i)];
            sineSine += basis.sine * basis.sine;
            cosineCosine += basis.cosine * basis.cosine;
            sineCosine += basis.sine * basis.cosine;
            sampleSine += sample * basis.sine;
            sampleCosine += sample * basis.cosine;
        }
        const double determinant = sineSine * cosineCosine - sineCosine * sineCosine;
        if (determinant <= 0)
            return; // too few samples: the fit predicts silence
        sineWeight_ = (sampleSine * cosineCosine - sampleCosine * sineCosine) / determinant;
        cosineWeight_ = (sampleCosine * sineSine - sampleSine * sineCosine) / determinant;
    }

    double Predict(std::int64_t sample) const
    {
        const auto basis = At(sample);
        return sineWeight_ * basis.sine + cosineWeight_ * basis.cosine;
    }

private:
    IdealSweep::Quadrature At(std::int64_t sample) const
    {
        return sweep_.QuadratureAt(alignment_.ToSweep(static_cast<double>(sample)));
    }

    const IdealSweep& sweep_;
    const Alignment& alignment_;
    double sineWeight_ = 0;
    double cosineWeight_ = 0;
};

// Gaps where both the alignment and the sound's coarse extent say the sweep is playing:
// a large gap shifts the extrapolated onset into the leading silence.
std::vector<Gap> FindGaps(std::span<const float> samples, int rate, const IdealSweep& sweep, const Alignment& alignment,
                          SoundRegion sound, double amplitude)
{
    const auto first = std::max<std::int64_t>(sound.begin, std::llround(std::ceil(alignment.onset)));
    const auto last = std::min<std::int64_t>(
        sound.end, std::llround(std::floor(alignment.ToRecording(static_cast<double>(sweep.Length())))));
    const double silentBelow = kGapLevel * amplitude;
    const double expectedAbove = kGapExpectedLevel * amplitude;
    const auto minimumLength = static_cast<std::int64_t>(std::ceil(kMinGapMs * rate / 1000.0));
    const auto fitLength = static_cast<std::int64_t>(std::llround(kGapFitMs * rate / 1000.0));

    // Each side is fitted on its own: an inserted gap shifts the phase between them.
    const auto soundExpected = [&](std::int64_t runStart, std::int64_t runEnd) {
        const LocalFit before(samples, sweep, alignment, std::max(first, runStart - fitLength), runStart);
        const LocalFit after(samples, sweep, alignment, runEnd, std::min(last, runEnd + fitLength));
        for (auto i = runStart; i < runEnd; ++i)
            if (std::abs(before.Predict(i)) >= expectedAbove || std::abs(after.Predict(i)) >= expectedAbove)
                return true;
        return false;
    };

    std::vector<Gap> gaps;
    std::int64_t runStart = first;
    for (auto i = first; i <= last; ++i) {
        if (i < last && std::abs(samples[static_cast<std::size_t>(i)]) < silentBelow)
            continue;
        if (i - runStart >= minimumLength && soundExpected(runStart, i))
            gaps.push_back({runStart, static_cast<double>(i - runStart) * 1000.0 / rate});
        runStart = i + 1;
    }
    return gaps;
}

// Largest jump in recording samples [from, to), relative to the steepest step of a sine
// at the aligned tone's frequency (floored at kClickFloorHz).
Click LargestJump(std::span<const float> samples, int rate, const IdealSweep& sweep, const Alignment& alignment,
                  double amplitude, std::int64_t from, std::int64_t to)
{
    Click largest;
    const double slopePerHz = kTwoPi * amplitude / rate;
    const auto first = std::max<std::int64_t>(from, 1);
    int tone = sweep.ToneAt(alignment.ToSweep(static_cast<double>(first)));
    for (auto i = first; i < std::min<std::int64_t>(to, std::ssize(samples)); ++i) {
        const double sweepIndex = alignment.ToSweep(static_cast<double>(i));
        while (tone + 1 < sweep.Tones() && sweepIndex >= static_cast<double>(sweep.Boundary(tone + 1)))
            ++tone;
        const double jump = std::abs(samples[static_cast<std::size_t>(i)] - samples[static_cast<std::size_t>(i - 1)]);
        const double ratio = jump / (slopePerHz * std::max(sweep.ToneHz(tone), kClickFloorHz));
        if (ratio > largest.ratio)
            largest = {ratio, i};
    }
    return largest;
}

// Frequency from linearly interpolated zero crossings in samples [from, to). An even
// number of half periods is used, so that a DC offset shifts both ends alike.
std::optional<double> MeasureHz(std::span<const float> samples, int rate, std::int64_t from, std::int64_t to)
{
    std::vector<double> crossings;
    for (auto i = std::max<std::int64_t>(from, 1); i < std::min<std::int64_t>(to, std::ssize(samples)); ++i) {
        const double before = samples[static_cast<std::size_t>(i - 1)], now = samples[static_cast<std::size_t>(i)];
        if ((before < 0) != (now < 0))
            crossings.push_back(static_cast<double>(i - 1) + before / (before - now));
    }
    if (crossings.size() < 3)
        return std::nullopt;
    const std::size_t halfPeriods = (crossings.size() - 1) & ~std::size_t{1};
    return 0.5 * static_cast<double>(halfPeriods) * rate / (crossings[halfPeriods] - crossings[0]);
}

void MeasurePitch(std::span<const float> samples, int rate, const IdealSweep& sweep, const Alignment& alignment,
                  SweepReport& report)
{
    const double margin = kPitchMarginMs * rate / 1000.0;
    double worstError = -1;
    for (int tone = 0; tone < sweep.Tones(); ++tone) {
        const double start = alignment.ToRecording(static_cast<double>(sweep.Boundary(tone)));
        const double end = alignment.ToRecording(static_cast<double>(sweep.Boundary(tone + 1)));
        ToneMeasurement measurement{static_cast<int>(sweep.ToneHz(tone)), start,
                                    MeasureHz(samples, rate, std::llround(start + margin), std::llround(end - margin))};
        if (measurement.plannedHz >= kPitchMinHz) {
            if (!measurement.measuredHz) {
                ++report.pitchUnmeasuredTones;
            } else {
                const double error = std::abs(*measurement.measuredHz - measurement.plannedHz) / measurement.plannedHz;
                if (error > worstError)
                    std::tie(worstError, report.pitchWorstTone) = std::tuple(error, tone);
            }
        }
        report.tones.push_back(measurement);
    }
    if (worstError >= 0)
        report.pitchMaxErrorPercent = 100.0 * worstError;
    report.lastToneMeasuredHz = report.tones.back().measuredHz;
}

} // namespace

SweepReport AnalyseSweep(std::span<const float> samples, int rate, const SweepPlan& plan)
{
    if (rate <= 0 || plan.firstHz <= 0 || plan.tones <= 0 || plan.toneMs <= 0)
        throw std::invalid_argument("sample rate and every sweep plan field must be positive");

    SweepReport report;
    const std::optional<SoundRegion> sound = FindSound(samples, rate);
    if (!sound)
        return report;
    report.soundFound = true;
    report.soundStartSample = sound->begin;
    report.soundEndSample = sound->end;
    report.amplitude = EstimateAmplitude(samples, *sound);

    const IdealSweep sweep(rate, plan);
    const FittedAlignment fitted = Align(samples, rate, sweep, plan.firstHz, *sound);
    const Alignment& alignment = fitted.alignment;
    report.startAlignmentQuality = fitted.startQuality;
    report.endAlignmentQuality = fitted.endQuality;
    const auto length = static_cast<double>(sweep.Length());
    report.onsetSample = alignment.onset;
    report.endSample = alignment.ToRecording(length);
    report.onsetSeconds = report.onsetSample / rate;
    report.endSeconds = report.endSample / rate;
    report.durationSeconds = length * alignment.stretch / rate;
    report.toneMs = 1000.0 * report.durationSeconds / plan.tones;
    report.durationRatio = report.durationSeconds / (plan.tones * plan.toneMs / 1000.0);

    report.gaps = FindGaps(samples, rate, sweep, alignment, *sound, report.amplitude);
    for (const Gap& gap : report.gaps)
        report.gapTotalMs += gap.lengthMs;

    const double edge = kEdgeMs * rate / 1000.0;
    const auto startEdgeEnd = std::llround(report.onsetSample + edge);
    const auto lastToneStart = std::llround(alignment.ToRecording(static_cast<double>(sweep.Boundary(plan.tones - 1))));
    const auto jumps = [&](std::int64_t from, std::int64_t to) {
        return LargestJump(samples, rate, sweep, alignment, report.amplitude, from, to);
    };
    report.clickStartEdge = jumps(std::llround(report.onsetSample - edge), startEdgeEnd);
    report.clickInside = jumps(startEdgeEnd, lastToneStart);
    report.clickEndEdge = jumps(lastToneStart, std::llround(report.endSample + edge));

    MeasurePitch(samples, rate, sweep, alignment, report);
    return report;
}

} // namespace sweep_analysis
