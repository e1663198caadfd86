#pragma once

// Analysis of a recorded tone sweep: consecutive sine tones of equal length, each
// 1 Hz higher than the one before, phase-continuous, with a raised-cosine fade-in
// where the sound starts and a fade-out tail (continuing the last tone) where it ends.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sweep_analysis {

// What the player was asked to play: `tones` tones of `toneMs` each, tone k at firstHz + k Hz.
struct SweepPlan {
    int firstHz = 1;
    int tones = 0;
    int toneMs = 20;
};

// Model of the played signal.
inline constexpr double kFadeMs = 5.0; // length of the fade-in and of the fade-out tail

// Gaps: a run of at least kMinGapMs where the recording stays below kGapLevel × amplitude
// although the ideal sweep, fitted in gain and phase to the kGapFitMs just before or just
// after the run, rises above kGapExpectedLevel × amplitude inside it. The local fit keeps
// the long near-zero stretches of the slowest tones from counting, even when the sound
// path has shifted their phase.
inline constexpr double kMinGapMs = 1.0;
inline constexpr double kGapLevel = 0.02;
inline constexpr double kGapExpectedLevel = 0.1;
inline constexpr double kGapFitMs = 10.0;

// Clicks: a jump |x[n] - x[n-1]| is compared with the steepest step of a sine at the
// amplitude, 2π · max(f, kClickFloorHz) · amplitude / rate. The floor keeps the ratio
// meaningful for the nearly-DC lowest tones, yet at 48 kHz a jump of 0.1 × amplitude
// still scores about 15 among them, and above 2 in tones up to about 380 Hz; in higher
// tones a click must be larger to stand out from the sine's own steps.
inline constexpr double kClickFloorHz = 50.0;
inline constexpr double kEdgeMs = 10.0; // extent of the start and end edge regions

// Pitch errors are summarised over tones at or above this frequency; below it a tone of
// toneMs holds too few periods for a precise zero-crossing measurement.
inline constexpr int kPitchMinHz = 100;

// Alignment prefers the part of the sweep at or above this frequency: the sound server
// may shape the nearly-DC lowest tones.
inline constexpr int kAlignMinHz = 100;

struct Gap {
    std::int64_t startSample = 0;
    double lengthMs = 0;
};

struct Click {
    double ratio = 0;         // jump / steepest sine step; a clean sine gives <= 1
    std::int64_t sample = -1; // where the largest jump ends; -1 if the region holds none
};

struct ToneMeasurement {
    int plannedHz = 0;
    double alignedStartSample = 0;    // where the alignment places the tone's start
    std::optional<double> measuredHz; // absent when the tone holds too few zero crossings
};

struct SweepReport {
    // False when the recording never gets louder than about -60 dBFS; all else is then empty.
    bool soundFound = false;

    double amplitude = 0; // estimated peak amplitude of the sweep, as a fraction of full scale

    // Coarse extent: first and one-past-last sample above 1 % of the sweep's level.
    std::int64_t soundStartSample = 0;
    std::int64_t soundEndSample = 0;

    // From aligning the ideal sweep: where the fade-in starts and where the last tone
    // ends (the fade-out tail follows it). Fractional sample indices.
    double onsetSample = 0;
    double endSample = 0;
    double onsetSeconds = 0;
    double endSeconds = 0;

    double toneMs = 0;          // measured length of one tone
    double durationSeconds = 0; // measured length of all tones
    double durationRatio = 0;   // durationSeconds / (tones × toneMs of the plan)

    // Normalised correlation (1 = perfect) of the ideal sweep's first and last aligned parts.
    double startAlignmentQuality = 0;
    double endAlignmentQuality = 0;

    std::vector<Gap> gaps;
    double gapTotalMs = 0;

    Click clickInside;    // from the start edge's end to the last tone's start
    Click clickStartEdge; // kEdgeMs either side of the onset
    Click clickEndEdge;   // the last tone and kEdgeMs after it

    // Largest |measured - planned| / planned over tones >= kPitchMinHz, in percent;
    // absent when no such tone was measured.
    std::optional<double> pitchMaxErrorPercent;
    int pitchWorstTone = -1;      // index of that tone
    int pitchUnmeasuredTones = 0; // tones >= kPitchMinHz without enough zero crossings
    std::optional<double> lastToneMeasuredHz;

    std::vector<ToneMeasurement> tones;
};

// samples: one channel, normalised to [-1, 1]. Throws std::invalid_argument when rate
// or any plan field is not positive.
SweepReport AnalyseSweep(std::span<const float> samples, int rate, const SweepPlan& plan);

} // namespace sweep_analysis
