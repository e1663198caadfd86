// The samples of the tone stream, checked against the ideal phase-continuous sine.
#include "ToneSamples.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace {

constexpr double A = ToneSamples::Amplitude;

// Each test is watched: a fault in the samples' loops would hang the whole run.
class Samples : public WatchedTest {};

// Rendering in chunks checks that the stream's state carries over from one Render call to the
// next. The last chunk is cut to what remains: 960 frames at the default chunk become 512 and 448.
// Zero frames make no Render call.
std::vector<float> RenderAll(ToneSamples& samples, std::size_t frames, std::size_t chunk = 512)
{
    std::vector<float> out(frames);
    for (std::size_t at = 0; at < frames; at += chunk)
        samples.Render(std::span(out).subspan(at, std::min(chunk, frames - at)));
    return out;
}

// The ideal stream: one phase that advances at each tone's rate, tone after tone.
std::vector<double> Ideal(int rate, const std::vector<std::pair<int, std::int64_t>>& tones)
{
    std::vector<double> out;
    double phase = 0;
    for (auto [frequency, frames] : tones)
        for (std::int64_t i = 0; i < frames; ++i) {
            // The sample is taken before the phase advances, so the stream starts at exactly 0 and
            // a new tone's first sample still rests on the rate of the tone before it.
            out.push_back(A * std::sin(phase));
            phase += 2 * std::numbers::pi * frequency / rate;
        }
    return out;
}

// The result may be fractional; callers truncate it to whole frames.
double FadeFrames(int rate) { return rate * ToneSamples::FadeMs / 1000.0; }

// Compares each frame with its predecessor, so the step into from counts as well; from is raised
// to 1 because frame 0 has none. The caller keeps to within x.size().
double LargestJump(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double largest = 0;
    for (std::size_t n = std::max<std::size_t>(from, 1); n < to; ++n)
        largest = std::max(largest, std::abs(double(x[n]) - x[n - 1]));
    return largest;
}

// The most a full-level sine can change from one frame to the next: its peak derivative. At 3000
// Hz and 48000 frames a second that is about 0.393 * A.
double SteepestSlope(int frequency, int rate) { return 2 * std::numbers::pi * frequency * A / rate; }

struct LengthCase {
    int rate;
    int durationMs;
    std::int64_t framesEach; // the shorter of the two lengths that alternate
};

class ToneLength : public WatchedTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ToneLength, IsExactAndDoesNotDrift)
{
    const auto [rate, ms, framesEach] = GetParam();
    ToneSamples samples(rate);
    std::int64_t total = 0;
    for (int tone = 0; tone < 1000; ++tone) {
        const std::int64_t before = samples.QueuedFrames();
        samples.Queue(440, ms);
        const std::int64_t frames = samples.QueuedFrames() - before;
        // 20 ms at 11025 Hz is 220.5 frames, so a tone may take 220 or 221.
        ASSERT_TRUE(frames == framesEach || frames == framesEach + 1) << "tone " << tone << ": " << frames;
        total += frames;
    }
    // Rounding each tone by itself would drift: 7 ms at 22050 Hz is 154.35 frames, and a thousand
    // tones of 154 would fall 350 short of the 154350 expected here.
    EXPECT_EQ(total, std::llround(1000.0 * ms * rate / 1000));
    // Stopping one frame early shows that the queue counts down by exactly what was rendered, up
    // to its very end.
    RenderAll(samples, std::size_t(total - 1));
    EXPECT_EQ(samples.QueuedFrames(), 1);
    RenderAll(samples, 1);
    EXPECT_EQ(samples.QueuedFrames(), 0);
}

INSTANTIATE_TEST_SUITE_P(, ToneLength,
                         ::testing::Values(LengthCase{48000, 20, 960}, LengthCase{44100, 20, 882},
                                           LengthCase{11025, 20, 220}, LengthCase{22050, 7, 154}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.durationMs) + "ms";
                         });

TEST_F(Samples, SweepFollowsTheIdealSineAcrossEveryBoundary)
{
    const int rate = 48000;
    ToneSamples samples(rate);
    std::vector<std::pair<int, std::int64_t>> plan;
    for (int f = 1; f <= 400; ++f) {
        samples.Queue(f * 10, 20);
        // 20 ms at 48000 Hz is exactly 960 frames, so the plan's boundaries need no rounding.
        plan.emplace_back(f * 10, 960);
    }
    const auto ideal = Ideal(rate, plan);
    const auto out = RenderAll(samples, ideal.size());
    double error = 0;
    // The fade-in scales the first frames, so the comparison with the full-level sine starts after
    // it.
    for (std::size_t n = std::size_t(FadeFrames(rate)); n < ideal.size(); ++n)
        error = std::max(error, std::abs(out[n] - ideal[n]));
    EXPECT_LT(error, 1e-4) << "frequency, length or phase differs from the ideal";
    // No jump at any boundary: nothing steeper than the sine of the higher tone.
    for (std::size_t tone = 1; tone < plan.size(); ++tone) {
        const std::size_t boundary = tone * 960;
        EXPECT_LE(LargestJump(out, boundary - 2, boundary + 2), SteepestSlope(plan[tone].first, rate) * 1.001)
            << "boundary before " << plan[tone].first << " Hz";
    }
}

TEST_F(Samples, StartFromSilenceFadesIn)
{
    const int rate = 48000;
    ToneSamples samples(rate);
    samples.Queue(3000, 20);
    const auto out = RenderAll(samples, 960);
    const auto ideal = Ideal(rate, {{3000, 960}});
    EXPECT_EQ(out[0], 0.0f);
    const auto fade = std::size_t(FadeFrames(rate));
    for (std::size_t n = 0; n < fade; ++n) {
        // With n + 1 the gain reaches exactly 1 on the fade's last frame. Frame 0 is silent
        // because the sine starts at zero, not because of its gain.
        const double gain = 0.5 - 0.5 * std::cos(std::numbers::pi * (n + 1) / fade);
        ASSERT_NEAR(out[n], gain * ideal[n], 1e-5) << "frame " << n;
    }
    EXPECT_NEAR(out[fade + 10], ideal[fade + 10], 1e-5);
}

// Where the tones stop, the last one fades out within the fade time, then there is silence.
struct EndCase {
    const char* name;
    bool silencedMidTone;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndOfSound : public WatchedTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndOfSound, FadesOutWithoutAJump)
{
    const int rate = 48000;
    ToneSamples samples(rate);
    samples.Queue(5000, 20);
    samples.Queue(5000, 20);
    // 1200 frames end 240 frames into the second tone; 1920 are both tones in full.
    std::vector<float> out = RenderAll(samples, GetParam().silencedMidTone ? 1200 : 1920);
    if (GetParam().silencedMidTone)
        samples.Silence();
    const std::size_t end = out.size();
    const auto tail = RenderAll(samples, 2000);
    out.insert(out.end(), tail.begin(), tail.end());

    EXPECT_LE(LargestJump(out, end - 100, out.size()), SteepestSlope(5000, rate) * 1.001);
    const auto fade = std::size_t(FadeFrames(rate));
    // A period is 9.6 frames, so both ends, 1200 and 1920, fall on whole periods, where a sudden
    // stop would pass the jump check above. Only sound in the middle of the fade tells the two
    // apart.
    EXPECT_NE(out[end + fade / 2], 0.0f) << "the fade continues the sine";
    for (std::size_t n = end + fade; n < out.size(); ++n)
        ASSERT_EQ(out[n], 0.0f) << "frame " << n - end << " after the end";
    // The expected count is one more than the frames after the fade: the fade's last frame already
    // counts as silent.
    EXPECT_EQ(samples.SilentFrames(), std::int64_t(out.size() - end - fade + 1));
}

INSTANTIATE_TEST_SUITE_P(, EndOfSound,
                         ::testing::Values(EndCase{"AfterTheLastTone", false}, EndCase{"SilencedMidTone", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Samples, ACutBackToAToneStartFadesOutTheToneBeforeIt)
{
    const int rate = 48000;
    ToneSamples samples(rate);
    for (int f = 1000; f < 1010; ++f)
        samples.Queue(f, 20);
    std::vector<float> out = RenderAll(samples, 6 * 960, 700); // six tones, in chunks across their ends
    // Frame 2870 lies in the third tone, so the next start is 2880.
    const auto cut = samples.ToneStartFrom(3 * 960 - 10);
    ASSERT_EQ(cut, std::optional<std::int64_t>(3 * 960)) << "the start of the fourth tone";
    // Goes back behind frames already rendered and also drops the four tones still queued, hence
    // the empty queue below.
    samples.CutBackTo(*cut);
    EXPECT_EQ(samples.Position(), 3 * 960);
    EXPECT_EQ(samples.QueuedFrames(), 0);
    // Drops the same frames from the test's copy, so that the tail joins on at the cut.
    out.resize(3 * 960);
    const auto tail = RenderAll(samples, 960);
    out.insert(out.end(), tail.begin(), tail.end());
    EXPECT_LE(LargestJump(out, 3 * 960 - 50, out.size()), SteepestSlope(1003, rate) * 1.001)
        << "the third tone fades out where it ended, with no jump";
    for (std::size_t n = 3 * 960 + std::size_t(FadeFrames(rate)); n < out.size(); ++n)
        ASSERT_EQ(out[n], 0.0f) << "frame " << n << " after the fade";
    EXPECT_EQ(samples.ToneStartFrom(*cut), std::nullopt) << "no tone starts after the cut";
}

TEST_F(Samples, SilenceBetweenTonesFadesOutAndInAgain)
{
    const int rate = 48000;
    ToneSamples samples(rate);
    samples.Queue(1000, 20);
    // Frequency 0 queues a rest of 960 frames.
    samples.Queue(0, 20);
    samples.Queue(1000, 20);
    const auto out = RenderAll(samples, 2880);
    const auto fade = std::size_t(FadeFrames(rate));
    EXPECT_LE(LargestJump(out, 0, out.size()), SteepestSlope(1000, rate) * 1.001);
    for (std::size_t n = 960 + fade; n < 1920; ++n)
        ASSERT_EQ(out[n], 0.0f) << "frame " << n;
    EXPECT_EQ(out[1920], 0.0f) << "the next tone starts on a zero crossing";
    EXPECT_NE(out[1920 + fade], 0.0f);
}

} // namespace
