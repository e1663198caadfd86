// When each frame of the tones is heard, on a clock of the test's own.
#include "HeardClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

using namespace std::chrono_literals;
using Time = HeardClock::Time;

namespace {

constexpr int Rate = 48000;
constexpr double FramesIn10ms = Rate / 100.0;
const Time At = Time{} + 1h;   // the moment of the reading that stands
constexpr double Read = 96000; // the frame it says is heard then

// Where the sound goes on from the reading or stands at it: which frame is heard at a
// moment, and when a frame is heard at a moment.
struct LineCase {
    const char* name;
    bool advancing;
    Time now;
    double position; // heard at now
    std::int64_t frame;
    Time frameHeardAt; // asked at now
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class HeardLine : public testing::TestWithParam<LineCase> {};

TEST_P(HeardLine, SaysWhatIsHeardAndWhen)
{
    const LineCase c = GetParam();
    HeardClock clock(Rate);
    clock.Heard(At, Read, c.advancing);
    EXPECT_EQ(clock.Advancing(), c.advancing);
    EXPECT_NEAR(clock.Position(c.now), c.position, 1e-6);
    EXPECT_EQ(clock.HeardAt(c.frame, c.now), c.frameHeardAt);
}

constexpr std::int64_t Ahead = std::int64_t(Read) + 4800;  // 100 ms after the frame read
constexpr std::int64_t Behind = std::int64_t(Read) - 4800; // 100 ms before it

INSTANTIATE_TEST_SUITE_P(
    , HeardLine,
    testing::Values(
        LineCase{"AdvancingGoesOnAtTheTonesRate", true, At + 250ms, Read + 12000, Ahead, At + 100ms},
        LineCase{"AdvancingTellsAFrameAheadTheSameLaterOn", true, At + 5s, Read + 240000, Ahead, At + 100ms},
        LineCase{"AdvancingTellsAFrameBehindInThePast", true, At + 250ms, Read + 12000, Behind, At - 100ms},
        LineCase{"AdvancingDoesNotGoBackBeforeTheReading", true, At - 250ms, Read, Ahead, At + 100ms},
        LineCase{"StandingStaysAtTheFrameRead", false, At + 5s, Read, Behind, At - 100ms},
        LineCase{"StandingHearsTheFrameReadWhenRead", false, At + 5s, Read, std::int64_t(Read), At},
        LineCase{"StandingHearsAFrameAheadNoSoonerThanNow", false, At + 5s, Read, Ahead, At + 5s + 100ms},
        LineCase{"StandingHearsAFrameAheadAfterTheReadingEvenBeforeIt", false, At - 250ms, Read, Ahead, At + 100ms}),
    [](const auto& info) { return std::string(info.param.name); });

// A reading from a server that moves its count a block at a time, after one that stands:
// whether the new one is taken, or the one before stands.
enum class Before { Blocks, PlainAfterBlocks, StandingBlocks };
struct BlockCase {
    const char* name;
    Before before;     // how the reading that stands was made
    double fromLine;   // the new reading's frame, against the one the standing line says then
    bool advancing;    // the new reading's
    std::size_t block; // the new reading's
    bool taken;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class HeardInBlocks : public testing::TestWithParam<BlockCase> {};

constexpr std::size_t Block = 1024;

TEST_P(HeardInBlocks, KeepTheReadingMadeEarliestInACycle)
{
    const BlockCase c = GetParam();
    HeardClock clock(Rate);
    if (c.before == Before::PlainAfterBlocks) {
        clock.HeardInBlocks(At - 10ms, Read - FramesIn10ms - 300, true, Block);
        clock.Heard(At, Read, true);
    } else {
        clock.HeardInBlocks(At, Read, c.before == Before::Blocks, Block);
    }
    const bool standing = c.before == Before::StandingBlocks;
    const Time later = At + 10ms;
    const double onLine = standing ? Read : Read + FramesIn10ms;
    const double newReading = onLine + c.fromLine;

    clock.HeardInBlocks(later, newReading, c.advancing, c.block);

    const Time then = At + 30ms; // what is heard a while after the new reading
    double expected;
    if (!c.taken)
        expected = standing ? Read : Read + 3 * FramesIn10ms;
    else
        expected = c.advancing ? newReading + 2 * FramesIn10ms : newReading;
    EXPECT_NEAR(clock.Position(then), expected, 1e-6);
    EXPECT_EQ(clock.Advancing(), c.taken ? c.advancing : !standing);
}

INSTANTIATE_TEST_SUITE_P(
    , HeardInBlocks,
    testing::Values(BlockCase{"OnTheLineIsIgnored", Before::Blocks, 0, true, Block, false},
                    BlockCase{"LowerWithinTheBlockIsIgnored", Before::Blocks, -500, true, Block, false},
                    BlockCase{"LowerByAllButAFrameOfTheBlockIsIgnored", Before::Blocks, -double(Block) + 1, true, Block,
                              false},
                    BlockCase{"HigherIsTaken", Before::Blocks, 1, true, Block, true},
                    BlockCase{"LowerByMoreThanTheBlockIsTaken", Before::Blocks, -double(Block) - 1, true, Block, true},
                    BlockCase{"LowerInBlocksOfANewSizeIsTaken", Before::Blocks, -500, true, 2 * Block, true},
                    BlockCase{"LowerAndStandingIsTaken", Before::Blocks, -500, false, Block, true},
                    BlockCase{"LowerAfterAStandingOneIsTaken", Before::StandingBlocks, -500, true, Block, true},
                    BlockCase{"LowerAfterAPlainReadingIsTaken", Before::PlainAfterBlocks, -500, true, Block, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
