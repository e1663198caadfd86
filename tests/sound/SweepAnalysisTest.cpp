/*
 * Checks AnalyseSweep against recordings synthesised here, so that the right answers are known in
 * advance. RecordSweep builds a sweep from a SweepPlan, damages it as Faults asks and frames it
 * with silence. FaithfulSweep demands near-ideal measurements from undamaged sweeps, while
 * FaultySweep compares the findings with the ranges in its table row and, through ToneAtSample,
 * the place of a finding with the damaged tone. The analyser is given only the plan, not the
 * faults. Random seeds are fixed, so a failure can be repeated.
 */
#include "SweepAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using sweep_analysis::AnalyseSweep;
using sweep_analysis::SweepPlan;
using sweep_analysis::SweepReport;

constexpr int kRate = 48000;
constexpr double kAmplitude = 0.5;
constexpr double kLeadSeconds = 0.3;
constexpr double kTrailSeconds = 0.2;
// 240 samples, the 5 ms of the analyser's kFadeMs spelled out again; a change to one needs the
// other.
constexpr int kFadeSamples = kRate * 5 / 1000;
constexpr double kPi = std::numbers::pi;

// Ways in which a player can get the sweep wrong.
struct Faults {
    double toneLengthScale = 1.0;
    // Tones count from 0, so -1 in this and the other tone fields matches none and leaves the
    // fault out.
    int phaseFlipTone = -1; // the phase jumps by π where this tone starts
    int gapTone = -1;       // silence of gapMs inserted at a peak in the second half of this tone
    double gapMs = 0;
    bool hardCutAtEnd = false; // no fade-out tail
    int detunedTone = -1;      // this tone is detuneHz off
    int detuneHz = 0;
    int spikeTone = -1; // one sample 0.1 × amplitude off, in the middle of this tone
};

// A first-order high-pass of the sound path, as a DC-blocking capture has: it lowers and
// advances the slowest tones, moving their zero crossings.
void HighPass(std::vector<double>& signal, double cornerHz)
{
    const double smoothing = 1.0 / (1.0 + 2 * kPi * cornerHz / kRate);
    double previousInput = 0, previousOutput = 0;
    for (double& value : signal) {
        const double output = smoothing * (previousOutput + value - previousInput);
        // The input must be saved before the next line overwrites it in place with the output.
        previousInput = value;
        previousOutput = value = output;
    }
}

// The recording of a sweep played with a per-sample phase accumulator, framed by silence,
// optionally high-passed, quantised to 16 bits with ±1 LSB dither. Written independently of
// the analyser's model.
std::vector<float> RecordSweep(const SweepPlan& plan, const Faults& faults = {}, double highPassHz = 0)
{
    std::vector<double> signal(std::lround(kLeadSeconds * kRate), 0.0);
    // 960 samples for 20 ms, and 969.6 at a scale of 1.01. The fraction is kept and the bounds
    // below are rounded from the tone's index, so rounding errors do not add up: the first tones
    // then get 970, 969 and 970 samples.
    const double toneSamples = plan.toneMs * kRate / 1000.0 * faults.toneLengthScale;
    double phase = 0;
    // Lives outside the loop because the fade-out tail goes on at the last tone's frequency.
    double hz = 0;
    for (int tone = 0; tone < plan.tones; ++tone) {
        hz = plan.firstHz + tone + (tone == faults.detunedTone ? faults.detuneHz : 0);
        // The phase is never reset, so everything from here on is inverted. At tone 155 of
        // kFrom1000Hz the signal goes from about -0.9 to 0.95, roughly 12 times the steepest step
        // of 0.15.
        if (tone == faults.phaseFlipTone)
            phase += kPi;
        const auto begin = std::llround(tone * toneSamples);
        const auto end = std::llround((tone + 1) * toneSamples);
        bool gapInserted = tone != faults.gapTone;
        for (auto i = begin; i < end; ++i) {
            double value = std::sin(phase);
            if (i < kFadeSamples)
                value *= 0.5 * (1 - std::cos(kPi * static_cast<double>(i) / kFadeSamples));
            // Waiting for a level of 0.9 makes the step back out of the silence at least 0.9 of
            // the amplitude, about 6 times the steepest step at 1150 Hz. The phase stands still
            // during the gap, so the sweep resumes where it stopped and the rest comes gapMs
            // later.
            if (!gapInserted && 2 * i >= begin + end && std::abs(value) >= 0.9) {
                signal.insert(signal.end(), std::lround(faults.gapMs * kRate / 1000.0), 0.0);
                gapInserted = true;
            }
            // Values are still relative to the amplitude, which is applied at the end. The phase
            // is untouched, so only this one sample is off.
            if (tone == faults.spikeTone && i == (begin + end) / 2)
                value += 0.1;
            signal.push_back(value);
            phase += 2 * kPi * hz / kRate;
        }
    }
    if (!faults.hardCutAtEnd) {
        // The factor starts at 1 and the phase carries on, so the tail joins the last tone without
        // a step.
        for (int i = 0; i < kFadeSamples; ++i) {
            signal.push_back(std::sin(phase) * 0.5 * (1 + std::cos(kPi * i / kFadeSamples)));
            phase += 2 * kPi * hz / kRate;
        }
    }
    // Added before the filter runs, so that its decay after the sweep is recorded too.
    signal.resize(signal.size() + std::lround(kTrailSeconds * kRate), 0.0);
    if (highPassHz > 0)
        HighPass(signal, highPassHz);

    std::minstd_rand random(20240611);
    const auto dither = [&random] { return 2.0 * static_cast<double>(random()) / std::minstd_rand::max() - 1.0; };
    std::vector<float> recording;
    recording.reserve(signal.size());
    for (const double value : signal)
        recording.push_back(static_cast<float>(std::round(value * kAmplitude * 32767 + dither()) / 32768));
    return recording;
}

// Finds the last tone whose aligned start is not after the sample, relying on starts in ascending
// order. Gives -1 before the first tone and the last index for anything past the end. The <=
// matters for a phase flip, whose jump ends on the very first sample of the flipped tone.
int ToneAtSample(const SweepReport& report, double sample)
{
    int tone = -1;
    while (tone + 1 < static_cast<int>(report.tones.size()) && report.tones[tone + 1].alignedStartSample <= sample)
        ++tone;
    return tone;
}

// --- A faithful sweep ------------------------------------------------------------------

struct FaithfulCase {
    // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    const char* name;
    SweepPlan plan;
    bool hasTonesForPitch; // any tone >= sweep_analysis::kPitchMinHz
    double highPassHz = 0;
    double onsetToleranceSamples = 2; // a high-pass advances the tones it is aligned on
};

class FaithfulSweep : public testing::TestWithParam<FaithfulCase> {};

TEST_P(FaithfulSweep, MeasuresIdealPaceWithoutFaults)
{
    const FaithfulCase& param = GetParam();
    // The span only borrows the temporary recording, which lasts until the end of this statement;
    // the report owns its vectors.
    const SweepReport report = AnalyseSweep(RecordSweep(param.plan, {}, param.highPassHz), kRate, param.plan);

    ASSERT_TRUE(report.soundFound);
    const double leadSamples = kLeadSeconds * kRate;
    const double sweepSamples = param.plan.tones * param.plan.toneMs * kRate / 1000.0;
    EXPECT_NEAR(report.amplitude, kAmplitude, 0.005);
    EXPECT_NEAR(report.onsetSample, leadSamples, param.onsetToleranceSamples);
    EXPECT_NEAR(report.endSample, leadSamples + sweepSamples, param.onsetToleranceSamples);
    // Compared with a literal 20, so a row with another tone length would fail here.
    EXPECT_NEAR(report.toneMs, 20.0, 0.01);
    EXPECT_NEAR(report.durationRatio, 1.0, 0.0005);
    EXPECT_GT(report.startAlignmentQuality, 0.99);
    EXPECT_GT(report.endAlignmentQuality, 0.99);
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // vector.
    EXPECT_TRUE(report.gaps.empty()) << report.gaps.size() << " gaps, first at " << report.gaps.front().startSample;
    // The margin above 1 is for dither and rounding. At the 50 Hz floor the steepest step is about
    // 107 of the 16-bit steps, and noise can add up to 3 to a jump, nearly 3 %.
    EXPECT_LE(report.clickStartEdge.ratio, 1.05);
    EXPECT_LE(report.clickInside.ratio, 1.05) << "at sample " << report.clickInside.sample;
    EXPECT_LE(report.clickEndEdge.ratio, 1.05);
    ASSERT_EQ(report.tones.size(), static_cast<std::size_t>(param.plan.tones));
    // The flag must agree with the plan: 40 tones from 1 Hz end at 40 Hz, below kPitchMinHz, so no
    // pitch error may be reported.
    if (param.hasTonesForPitch) {
        // Sampled sines this far above the click floor come close to their steepest step.
        EXPECT_GT(report.clickInside.ratio, 0.95);
        ASSERT_TRUE(report.pitchMaxErrorPercent.has_value());
        EXPECT_LT(*report.pitchMaxErrorPercent, 0.1) << "tone " << report.pitchWorstTone;
        EXPECT_EQ(report.pitchUnmeasuredTones, 0);
        const int lastHz = param.plan.firstHz + param.plan.tones - 1;
        ASSERT_TRUE(report.lastToneMeasuredHz.has_value());
        EXPECT_NEAR(*report.lastToneMeasuredHz, lastHz, lastHz * 0.001);
    } else {
        EXPECT_FALSE(report.pitchMaxErrorPercent.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Plans, FaithfulSweep,
                         testing::Values(FaithfulCase{"From1000Hz", {1000, 300, 20}, true},
                                         FaithfulCase{"From1HzPast100Hz", {1, 250, 20}, true},
                                         FaithfulCase{"From1HzBelow100Hz", {1, 40, 20}, false},
                                         FaithfulCase{"From1HzThroughDcBlocker", {1, 250, 20}, true, 5.0, 10}),
                         [](const testing::TestParamInfo<FaithfulCase>& testInfo) { return testInfo.param.name; });

// --- Faulty sweeps, each caught ---------------------------------------------------------

struct Range {
    double low;
    double high;
};
constexpr double kUnbounded = std::numeric_limits<double>::infinity();
// Still rejects a negative value or NaN, as both comparisons in ExpectWithin must hold.
constexpr Range kAny{0, kUnbounded};
constexpr Range kNone{0, 0};
constexpr Range kCleanJumps{0, 1.05};
constexpr Range kClick{2, kUnbounded};
constexpr Range kIdealToneMs{19.99, 20.01};
constexpr Range kAccuratePitch{0, 0.1};

// Which finding must lie in the faulty tone.
enum class Located { Nowhere, FirstGap, InsideClick, WorstPitch };

// A table row, filled by position. Six neighbouring fields share the type Range, so a swapped pair
// still compiles and checks the wrong findings.
struct FaultCase {
    const char* name;
    SweepPlan plan;
    Faults faults;
    std::size_t gaps;
    Range gapTotalMs;
    // Inserted silence stretches the pace: 2 ms over 295 tones adds about 0.007 ms to each, so
    // rows with a gap allow up to 20.02.
    Range toneMs;
    Range clickStart;
    Range clickInside;
    Range clickEnd;
    // A tone 10 Hz off at 1150 Hz is wrong by 0.87 %, within that row's 0.5 to 1. The gap at 41 Hz
    // leaves the figure accurate, since tones below kPitchMinHz are not summarised.
    Range pitchErrorPercent;
    Located located;
    int faultyTone;
};

void ExpectWithin(const char* what, double value, Range range)
{
    EXPECT_GE(value, range.low) << what;
    EXPECT_LE(value, range.high) << what;
}

class FaultySweep : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultySweep, IsCaught)
{
    const FaultCase& param = GetParam();
    const SweepReport report = AnalyseSweep(RecordSweep(param.plan, param.faults), kRate, param.plan);

    ASSERT_TRUE(report.soundFound);
    EXPECT_EQ(report.gaps.size(), param.gaps);
    ExpectWithin("gap total ms", report.gapTotalMs, param.gapTotalMs);
    ExpectWithin("tone ms", report.toneMs, param.toneMs);
    ExpectWithin("click ratio at the start", report.clickStartEdge.ratio, param.clickStart);
    ExpectWithin("click ratio inside", report.clickInside.ratio, param.clickInside);
    ExpectWithin("click ratio at the end", report.clickEndEdge.ratio, param.clickEnd);
    ASSERT_TRUE(report.pitchMaxErrorPercent.has_value());
    ExpectWithin("pitch error percent", *report.pitchMaxErrorPercent, param.pitchErrorPercent);

    switch (param.located) {
    case Located::Nowhere:
        break;
    case Located::FirstGap:
        // The gap count was checked with EXPECT, which carries on after a failure, so front()
        // needs its own guard.
        ASSERT_FALSE(report.gaps.empty());
        EXPECT_EQ(ToneAtSample(report, static_cast<double>(report.gaps.front().startSample)), param.faultyTone);
        break;
    case Located::InsideClick:
        EXPECT_EQ(ToneAtSample(report, static_cast<double>(report.clickInside.sample)), param.faultyTone);
        break;
    case Located::WorstPitch:
        EXPECT_EQ(report.pitchWorstTone, param.faultyTone);
        break;
    }
}

// Tone boundaries of whole-Hz tones lasting 20 ms fall on multiples of 1/50 cycle. This
// plan ends 0.3 cycles into a period (sin ≈ 0.95) and tone 155 starts 0.7 cycles in
// (sin ≈ -0.95), so cutting or flipping the sine there jumps by most of the amplitude.
constexpr SweepPlan kFrom1000Hz{1000, 295, 20};
// Tone 4 is 5 Hz and tone 40 is 41 Hz, both under kClickFloorHz, so jumps there are judged against
// the steepest step of a 50 Hz sine.
constexpr SweepPlan kFrom1Hz{1, 250, 20};

// A table: a case a row.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Variants, FaultySweep,
    testing::Values(
        FaultCase{"GapOf2Ms", kFrom1000Hz, {.gapTone = 150, .gapMs = 2},
                  1, {1.9, 2.1}, {19.99, 20.02}, kCleanJumps, kClick, kCleanJumps, kAny,
                  Located::FirstGap, 150},
        FaultCase{"GapOf3MsAmongSlowTones", kFrom1Hz, {.gapTone = 40, .gapMs = 3},
                  1, {2.9, 3.1}, {19.99, 20.02}, kCleanJumps, kClick, kCleanJumps, kAccuratePitch,
                  Located::FirstGap, 40},
        FaultCase{"PhaseJumpAtBoundary", kFrom1000Hz, {.phaseFlipTone = 155},
                  0, kNone, kIdealToneMs, kCleanJumps, kClick, kCleanJumps, kAccuratePitch,
                  Located::InsideClick, 155},
        FaultCase{"EveryToneOnePercentLong", kFrom1000Hz, {.toneLengthScale = 1.01},
                  0, kNone, {20.18, 20.22}, kCleanJumps, kCleanJumps, kCleanJumps, kAccuratePitch,
                  Located::Nowhere, -1},
        FaultCase{"HardCutAtEnd", kFrom1000Hz, {.hardCutAtEnd = true},
                  0, kNone, kIdealToneMs, kCleanJumps, kCleanJumps, kClick, kAccuratePitch,
                  Located::Nowhere, -1},
        FaultCase{"ToneAtWrongPitch", kFrom1000Hz, {.detunedTone = 150, .detuneHz = 10},
                  0, kNone, kIdealToneMs, kCleanJumps, kCleanJumps, kCleanJumps, {0.5, 1.0},
                  Located::WorstPitch, 150},
        FaultCase{"SmallSpikeAmongSlowTones", kFrom1Hz, {.spikeTone = 4},
                  0, kNone, kIdealToneMs, kCleanJumps, kClick, kCleanJumps, kAccuratePitch,
                  Located::InsideClick, 4}),
    [](const testing::TestParamInfo<FaultCase>& testInfo) { return testInfo.param.name; });
// clang-format on

// --- Edge cases -------------------------------------------------------------------------

TEST(SweepAnalysis, DitherAloneIsNoSound)
{
    std::mt19937 random(7);
    // At most 1/32768, about -90 dBFS, far under the roughly -60 dBFS that counts as sound.
    std::uniform_real_distribution<float> dither(-1.0f / 32768, 1.0f / 32768);
    std::vector<float> recording(kRate);
    for (float& sample : recording)
        sample = dither(random);
    EXPECT_FALSE(AnalyseSweep(recording, kRate, kFrom1000Hz).soundFound);
}

TEST(SweepAnalysis, RejectsPlanWithoutTones)
{
    // The rate and the other plan fields are valid, so only the zero tone count can cause the
    // exception.
    const std::vector<float> recording(kRate, 0.0f);
    EXPECT_THROW(AnalyseSweep(recording, kRate, SweepPlan{1000, 0, 20}), std::invalid_argument);
}

} // namespace
