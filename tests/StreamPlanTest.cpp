// The sound server's stream as a state machine, on a clock of the test's own: what it writes
// at each request, and what it does between them.
#include "StreamPlan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace std::chrono_literals;
using State = StreamPlan::State;
using Chore = StreamPlan::Chore;

namespace {

// Drives a StreamPlan by hand, in the place of the code that would talk to the sound server: the
// tests report what happens to the stream, pass in the time, and check the chore or the write that
// the plan asks for in return. The plan moves through its states as it is told of connections,
// requests and losses, and as Housekeeping finds limits passed. Amounts are counted in frames at
// this rate, limits in time. Since the plan sees only the clock it is given, long waits cost
// nothing, but a large step of that clock can itself look like a stopped program.
constexpr int Rate = 48000;
// Multiplies before it divides, as whole numbers: 48000 * 20 / 1000 is 960 frames, where 20 / 1000
// first would give 0.
constexpr std::size_t FramesOf(std::chrono::milliseconds Span) { return std::size_t(Rate * Span.count() / 1000); }
constexpr std::size_t Tone = FramesOf(20ms);
constexpr std::size_t Tail = FramesOf(StreamPlan::TailLength);
constexpr std::size_t Room = FramesOf(80ms); // what the server asks for at most
constexpr std::size_t Target = FramesOf(60ms); // what PulseAudio keeps of a stream by default

// The helpers build on one another: Flowing starts with Corked, and Answer plays one request of
// the server through the plan.
class Plan : public testing::Test {
protected:
    StreamPlan plan{Rate};
    // An hour past zero, so that the default Time{} for a tail's end lies far in the past.
    StreamPlan::Time now = StreamPlan::Time{} + 1h;

    // Connected and ready, corked until tones come.
    void Corked()
    {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test's
        // later checks may fail in its wake.
        ASSERT_EQ(plan.Wanted(0, now), Chore::Connect);
        plan.Connecting(now);
        now += 30ms;
        // The first argument says whether the sink is suspended, the second how many frames the
        // server keeps.
        plan.Ready(false, Target, now);
        ASSERT_EQ(plan.Current(), State::Corked);
    }

    // Uncorked, with the tones queued as far ahead as the lead, as the first tones find it.
    void Flowing()
    {
        Corked();
        // The plan counts as Flowing as soon as it hands out Uncork; nothing has to be reported
        // back.
        ASSERT_EQ(plan.Wanted(Lead(), now), Chore::Uncork);
        ASSERT_EQ(plan.Current(), State::Flowing);
    }

    // Asked of the plan each time, since the lead grows and shrinks. Fractions of a millisecond
    // are cut off: 200 ms gives 9600 frames.
    std::size_t Lead() const { return std::size_t(FramesOf(std::chrono::duration_cast<std::chrono::milliseconds>(plan.Lead()))); }

    // A request answered as the stream would, the tail written last heard at TailHeardAt.
    StreamPlan::Write Answer(std::size_t Queued, StreamPlan::Time TailHeardAt = {})
    {
        // The order is that of a real request: it is announced, the plan says what to write, the
        // write is reported, and at the end the plan learns how many frames are left over. The
        // chore that Asked returns is dropped, so tests that expect a flush call Asked themselves.
        plan.Asked(now);
        const auto write = plan.ToWrite(Room, Queued, TailHeardAt, now);
        if (write.tones || write.tail)
            plan.Wrote(write, now);
        // Both are unsigned: a plan that wrote more tones than are queued would wrap this round to
        // a huge rest.
        plan.Answered(Queued - write.tones);
        return write;
    }
};

// Two ways lead to Uncork: the full lead of 9600 frames, where 9599 is not enough, or RushLimit
// after the first tone with whatever is queued by then.
TEST_F(Plan, UncorksOnceTheTonesReachTheLeadOrSoonAfterTheFirst)
{
    Corked();
    EXPECT_EQ(plan.Lead(), StreamPlan::FirstLead) << "more than PulseAudio keeps of a stream by default";
    EXPECT_EQ(plan.Wanted(Tone, now), Chore::None) << "one tone is not far enough ahead";
    EXPECT_EQ(plan.HousekeepingDue(), now + StreamPlan::RushLimit);
    now += 5ms;
    EXPECT_EQ(plan.Wanted(Lead() - 1, now), Chore::None);
    EXPECT_EQ(plan.Wanted(Lead(), now), Chore::Uncork) << "the lead is there";

    // A second plan, because the first one is uncorked by now and its rush is over.
    StreamPlan slow{Rate};
    ASSERT_EQ(slow.Wanted(0, now), Chore::Connect);
    slow.Connecting(now);
    slow.Ready(false, Target, now);
    ASSERT_EQ(slow.Wanted(Tone, now), Chore::None);
    EXPECT_EQ(slow.Housekeeping(false, Tone, now + StreamPlan::RushLimit - 1ms), Chore::None);
    EXPECT_EQ(slow.Housekeeping(false, 2 * Tone, now + StreamPlan::RushLimit), Chore::Uncork)
        << "the first tone is not held up by a program too slow to queue the lead";
}

// The lead is what the server keeps plus 40 ms, but at least 200 ms at the start: 60 + 40 stays
// below that and gives 200, 300 gives 340, and 171 gives 211.
TEST_F(Plan, TheLeadCoversWhatTheServerKeeps)
{
    struct Case {
        std::size_t target;
        std::chrono::milliseconds lead;
    };
    for (const Case& c : std::vector<Case>{{FramesOf(60ms), 200ms}, {FramesOf(300ms), 340ms}, {FramesOf(171ms), 211ms}}) {
        StreamPlan plan{Rate};
        ASSERT_EQ(plan.Wanted(0, now), Chore::Connect);
        plan.Connecting(now);
        plan.Ready(false, c.target, now);
        EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(plan.Lead()), c.lead) << c.target << " frames kept";
    }
}

// The sink's latency counts on top of what the server keeps: 60 + 246 is 306 ms before the margin,
// already above the first lead of 200 ms. The loop then offers the plan every reason to shrink,
// and the lead must stay at that floor.
TEST_F(Plan, TheLeadCoversASinkThatHoldsMore)
{
    Flowing();
    plan.SinkLatency(246ms); // a tunnel to another server
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(plan.Lead()), 60ms + 246ms + StreamPlan::Margin);
    for (int k = 0; k < 60; ++k) {
        // Room is taken and 200 ms stay queued, at each of 60 requests.
        Answer(Room + FramesOf(200ms)); // far more left than a request takes
        now += 20ms;
    }
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(plan.Lead()), 60ms + 246ms + StreamPlan::Margin)
        << "never shorter than what the server and its sink hold";
}

// Housekeeping is told with its first argument that no sweep runs. That alone gives up neither a
// connection being made nor one that is ready, and once corked there is nothing left to wake up
// for.
TEST_F(Plan, AConnectionMadeAheadOfTheFirstToneIsKeptCorked)
{
    ASSERT_EQ(plan.Wanted(0, now), Chore::Connect) << "made as the window shows, before any tone";
    plan.Connecting(now);
    now += 60ms;
    EXPECT_EQ(plan.Housekeeping(true, 0, now), Chore::None) << "no tone yet is no reason to give it up";
    EXPECT_EQ(plan.Current(), State::Connecting);
    plan.Ready(false, Target, now);
    EXPECT_EQ(plan.Housekeeping(true, 0, now + 1s), Chore::None);
    EXPECT_EQ(plan.Current(), State::Corked) << "corked, it plays nothing";
    EXPECT_EQ(plan.HousekeepingDue(), std::nullopt);
}

// The timeout itself gives Reconnect, as it does with tones waiting. The next housekeeping without
// a sweep then drops the connection instead of trying again, which keeps a silent server from
// being asked over and over.
TEST_F(Plan, AConnectionAheadOfTheToneToAServerThatDoesNotAnswerIsNotAskedAgain)
{
    ASSERT_EQ(plan.Wanted(0, now), Chore::Connect);
    plan.Connecting(now);
    now += StreamPlan::ConnectLimit + 50ms;
    EXPECT_EQ(plan.Housekeeping(true, 0, now), Chore::Reconnect);
    EXPECT_EQ(plan.Housekeeping(true, 0, now + 50ms), Chore::Disconnect) << "until a tone asks for it";
    EXPECT_EQ(plan.Current(), State::Idle);
}

// Needs no plan object: the time follows from the state, the lead, the end of the tone as heard,
// the tone's length and the present.
TEST(PlayReturns, AsTheStreamTakesTheTones)
{
    const auto now = StreamPlan::Time{} + 1h;
    // With a lead of 200 ms Play returns 100 ms from now. A lead of 211 ms is rounded up to eleven
    // tones of 20 ms, 220 ms, so it returns 80 ms from now.
    const auto heard = now + 300ms; // the tone is heard to its end then
    struct Case {
        State in;
        std::chrono::milliseconds lead;
        StreamPlan::Time returns;
        const char* why;
    };
    const std::vector<Case> cases{
        {State::Corked, 200ms, now, "the stream starts once the tones are the lead ahead: queued at once"},
        {State::Flowing, 200ms, heard - 200ms, "the lead ahead of the tone as heard"},
        {State::Flowing, 211ms, heard - 220ms, "the lead in whole tones: as an earlier tone ends"},
        {State::Flowing, 0ms, heard, "no lead: as the tone ends"},
        {State::Stalled, 200ms, heard, "no stream takes the tones: at their own time"},
        {State::Lost, 200ms, heard, "likewise"},
        {State::Suspended, 200ms, heard, "likewise"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StreamPlan::PlayReturnsAt(c.in, c.lead, heard, 20ms, now), c.returns) << c.why;
}

// The request has room and a tone is queued, so only the state holds the write back.
TEST_F(Plan, WritesNothingWhileCorked)
{
    Corked();
    EXPECT_EQ(plan.ToWrite(Room, Tone, now, now), StreamPlan::Write{}) << "what a corked stream is given is heard before the next tone";
}

// Three tones, 2880 frames, fit into the request of 3840 and leave none behind, so the tail goes
// with them.
TEST_F(Plan, TheFadeOutGoesWithTheLastToneThereIs)
{
    Flowing();
    const auto all = Answer(3 * Tone);
    EXPECT_EQ(all, (StreamPlan::Write{.tones = 3 * Tone, .tail = Tail})) << "no tone follows yet: its fade-out is written with it";
    EXPECT_EQ(plan.TailFrames(), Tail);
    EXPECT_EQ(plan.FadeOut(), StreamPlan::Write{}) << "the fade-out is there already";

    // The tail is still 15 ms from its end and can be replaced, which frees its frames on top of
    // the request: Room + Tail of tones are written and one tone stays queued.
    const auto some = Answer(Room + Tail + Tone, now + 15ms);
    EXPECT_EQ(some, (StreamPlan::Write{.overwrite = Tail, .tones = Room + Tail})) << "more tones wait: no fade-out between them";
}

// One tone was left over at the last request, so no tail went out. A stop at this point has to add
// it, or the sound would break off.
TEST_F(Plan, AStopWithNoTailWrittenHandsOverTheFadeOut)
{
    Flowing();
    ASSERT_EQ(Answer(Room + Tone).tail, 0u);
    EXPECT_EQ(plan.FadeOut(), (StreamPlan::Write{.tail = Tail}));
}

// Whether the tail can still be replaced depends on how far ahead its end lies: 15 ms is enough
// here, while 2 ms in the next test is not.
TEST_F(Plan, TheTailIsWrittenOverWhereTheServerCannotHaveReadIt)
{
    Flowing();
    Answer(Tone); // tone and tail written; the next tone comes in time
    const auto write = Answer(Tone, now + 15ms);
    EXPECT_EQ(write.overwrite, Tail) << "the next tone takes the fade-out's place";
    EXPECT_EQ(write.keep, 0u);
    EXPECT_EQ(write.tones, Tone);
}

// Writing over frames that may have been read already would be heard as a break, so the tail is
// kept whole. Getting this far also shows that the next tone came too late, which is why the lead
// grows.
TEST_F(Plan, ATailTheServerMayHaveReadIsHeardAndTheLeadGrows)
{
    Flowing();
    const auto lead = plan.Lead();
    Answer(Tone);
    const auto write = Answer(Tone, now + 2ms); // read by now, or as good as read
    EXPECT_EQ(write.keep, Tail) << "the fade-out is heard as it was, and the tones start after it";
    EXPECT_EQ(write.overwrite, 0u);
    EXPECT_GT(plan.Lead(), lead) << "the tones ran out: they are queued further ahead from now on";
}

// Thirty requests, 600 ms in all, each leave 100 ms unused, and the lead comes down step by step.
// Here only the lower bound is checked, not the size of the steps.
TEST_F(Plan, TheLeadShrinksToWhatTheServerAsksFor)
{
    Flowing();
    const auto lead = plan.Lead();
    for (int k = 0; k < 30; ++k) {
        Answer(Room + FramesOf(100ms)); // 100 ms left at every request: more than needed
        now += 20ms;
    }
    EXPECT_LT(plan.Lead(), lead);
    EXPECT_GE(plan.Lead(), StreamPlan::Margin);
}

// The lead grows by exactly what was missing: the margin less the 10 ms that were left. It is
// rounded because the plan's time need not be whole milliseconds.
TEST_F(Plan, ALateWakeUpLeavesTheLeadAMargin)
{
    Flowing();
    const auto lead = plan.Lead();
    Answer(Room + FramesOf(10ms)); // only 10 ms left once answered
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(plan.Lead() - lead), StreamPlan::Margin - 10ms);
}

TEST_F(Plan, FlushesAndStartsAfreshAfterTheProgramWasStopped)
{
    Flowing();
    // Regular requests and housekeeping every 20 ms, so that the second that follows stands out as
    // a gap.
    for (int k = 0; k < 5; ++k) {
        Answer(Room + Tone);
        now += 20ms;
        ASSERT_EQ(plan.Housekeeping(false, Room, now), Chore::None);
    }
    now += 1s; // stopped (SIGSTOP, a debugger) and continued
    // The gap is noticed as time between two calls. It gives a flush, not a stall or a lost
    // connection, since it was the program that stood still and not the server.
    EXPECT_EQ(plan.Housekeeping(false, Room, now), Chore::Flush) << "what the server holds from before is stale";
    // Its clock starts again at the pause's end: a server that asks nothing for a while after
    // the flush has not hung because of the time the program was stopped.
    now += 50ms;
    EXPECT_EQ(plan.Housekeeping(false, Room, now), Chore::None);
    EXPECT_EQ(plan.Current(), State::Flowing);
    EXPECT_EQ(Answer(Tone).keep, 0u) << "nothing of before is kept after the flush";
}

TEST_F(Plan, APauseSoonAfterAnotherIsAProgramStarvedOfProcessorTime)
{
    Flowing();
    // One request, then silence for Length, then housekeeping, which is the first to see the gap.
    const auto pause = [&](std::chrono::milliseconds Length) {
        Answer(Room + Tone);
        now += Length;
        return plan.Housekeeping(false, Room, now);
    };
    ASSERT_EQ(pause(1s), Chore::Flush);
    EXPECT_FALSE(plan.Starved()) << "stopped once (SIGSTOP, a debugger) and continued";
    ASSERT_EQ(pause(20ms), Chore::None);
    EXPECT_FALSE(plan.Starved());
    // The last flush was 320 ms ago, 20 and 300, so this second gap falls within StarvedWithin and
    // is blamed on the processor.
    ASSERT_EQ(pause(300ms), Chore::Flush);
    EXPECT_TRUE(plan.Starved()) << "paused again 0.3 s after the last pause";
    // Moves the last pause out of the window, so that the next one counts as a first again.
    now += StreamPlan::StarvedWithin;
    ASSERT_EQ(pause(1s), Chore::Flush);
    EXPECT_FALSE(plan.Starved()) << "a pause long after the last is a stop of its own";
    Answer(Room);
    now += 300ms;
    ASSERT_EQ(plan.Wanted(Tone, now), Chore::Flush) << "a pause seen first from a tone";
    EXPECT_TRUE(plan.Starved());
}

// Whichever call comes first after the gap hands out the flush, and that settles it for the
// others: housekeeping at the same moment finds nothing to do.
TEST_F(Plan, SeesAStoppedProgramFirstFromATone)
{
    Flowing();
    Answer(Room);
    now += 1s;
    EXPECT_EQ(plan.Wanted(Tone, now), Chore::Flush) << "a tone that comes first after the pause flushes as well";
    EXPECT_EQ(plan.Housekeeping(false, Tone, now), Chore::None) << "and only once";
}

TEST_F(Plan, ALaterSweepStartsWithNothingOfTheLastOne)
{
    Flowing();
    Answer(Tone);
    // Long enough for the tone and its tail to have been heard; corking any sooner would cut them
    // off.
    now += 100ms;
    ASSERT_EQ(plan.Housekeeping(true, 0, now), Chore::Cork) << "faded out and heard: the stream is corked between sweeps";
    ASSERT_EQ(plan.Current(), State::Corked);
    EXPECT_EQ(plan.TailFrames(), 0u);
    EXPECT_EQ(plan.HousekeepingDue(), std::nullopt) << "a corked stream keeps no timer between sweeps";
    now += 5s;
    ASSERT_EQ(plan.Wanted(Lead(), now), Chore::Uncork);
    // The tail's time is that of the last sweep. Corking has made the plan forget that tail, so
    // neither keep nor overwrite may appear in the write.
    const auto first = Answer(Tone, now - 5s);
    EXPECT_EQ(first, (StreamPlan::Write{.tones = Tone, .tail = Tail})) << "the last sweep's tail is neither kept nor written over";
}

// The end is heard after the tone, its tail and the sink's 30 ms. The first check comes 20 ms
// after the written part, 10 ms too early, and the second 35 ms after it, 5 ms past the end.
TEST_F(Plan, IsNotCorkedBeforeTheFadeOutIsHeard)
{
    Flowing();
    plan.SinkLatency(30ms);
    Answer(Tone); // the tone and its tail written, heard 30 ms later still
    const auto written = 20ms + StreamPlan::TailLength;
    now += written + 20ms;
    EXPECT_EQ(plan.Housekeeping(true, 0, now), Chore::None) << "corking flushes: the fade-out would be cut";
    now += 15ms;
    EXPECT_EQ(plan.Housekeeping(true, 0, now), Chore::Cork);
}

// 50 ms of tones and their tail written, and the server asks for nothing from then on.
class Stalling : public Plan {
protected:
    void SetUp() override
    {
        Flowing();
        Answer(FramesOf(50ms)); // 50 ms of tones and the tail
        // The server can go on without asking until what it holds is played, so the stall limit
        // counts only from the end of the tones and the tail.
        const auto stalled = now + 50ms + StreamPlan::TailLength + StreamPlan::StallLimit;
        // Steps of 10 ms, because one long jump would be taken for a stopped program and flushed.
        // The condition stops at or just before the limit, and the step after the loop crosses it.
        while (now + 10ms <= stalled) {
            now += 10ms;
            ASSERT_TRUE(plan.HousekeepingDue()) << "a stream that plays is watched between requests";
            ASSERT_EQ(plan.Housekeeping(false, Tone, now), Chore::None);
            ASSERT_EQ(plan.Current(), State::Flowing) << "not stalled yet";
        }
        now += 10ms;
        ASSERT_EQ(plan.Housekeeping(false, Tone, now), Chore::None) << "the stream is kept for now";
        // Housekeeping changes the state without asking for a chore, so a caller has to look at
        // Current or Takes to notice a stall.
        ASSERT_EQ(plan.Current(), State::Stalled);
        ASSERT_FALSE(plan.Takes()) << "the tones go on at the device's own clock";
    }
};

TEST_F(Stalling, StartsAfreshWhenTheServerAsksAgain)
{
    // A server hung for less than the stall limit: the stream is kept, and flushed.
    for (int k = 0; k < 4; ++k) {
        now += 10ms;
        ASSERT_EQ(plan.Housekeeping(false, Tone, now), Chore::None);
        ASSERT_TRUE(plan.HousekeepingDue()) << "the timer runs on while stalled";
    }
    // The request itself ends the stall: the plan is Flowing again at once and wants the old sound
    // flushed.
    EXPECT_EQ(plan.Asked(now), Chore::Flush) << "the server played on meanwhile: what it holds is stale";
    EXPECT_EQ(plan.Current(), State::Flowing);
    EXPECT_TRUE(plan.Takes());
    // A tail ending a second from now would otherwise be written over; after the flush there is
    // none.
    EXPECT_EQ(plan.ToWrite(Room, Tone, now + 1s, now).overwrite, 0u) << "nothing of before is written over";
    EXPECT_EQ(plan.Asked(now), Chore::None) << "once";
}

TEST_F(Stalling, AsksForTheFlushAgainIfTheServerStallsAgain)
{
    ASSERT_EQ(plan.Asked(now), Chore::Flush);
    Answer(FramesOf(50ms));
    // Counted anew from the answer just given, as in SetUp. This loop runs on until the limit is
    // passed.
    const auto stalled = now + 50ms + StreamPlan::TailLength + StreamPlan::StallLimit;
    while (now <= stalled) {
        now += 10ms;
        ASSERT_EQ(plan.Housekeeping(false, Tone, now), Chore::None);
    }
    ASSERT_EQ(plan.Current(), State::Stalled);
    // The earlier flush must not use up this one: a second request within one return asks for
    // none, but a new stall does.
    EXPECT_EQ(plan.Asked(now + 10ms), Chore::Flush) << "every return of a stalled server is a fresh start";
}

// A stall has a limit of its own, StalledLimit, after which the connection is given up. Reconnect
// leaves the plan Lost, and the Connect for the new try comes only RetryEvery later.
TEST_F(Stalling, ConnectsAgainToAServerThatHasHung)
{
    const auto given = now + StreamPlan::StalledLimit;
    while (now + 50ms <= given) {
        now += 50ms;
        ASSERT_EQ(plan.Housekeeping(false, Tone, now), Chore::None);
    }
    now += 50ms;
    EXPECT_EQ(plan.Housekeeping(false, Tone, now), Chore::Reconnect);
    EXPECT_EQ(plan.Current(), State::Lost);
    now += StreamPlan::RetryEvery;
    EXPECT_EQ(plan.Housekeeping(false, Tone, now), Chore::Connect);
}

// At exactly ConnectLimit the plan still waits; the first housekeeping past it gives up.
TEST_F(Plan, GivesUpOnAConnectionThatIsNeverReady)
{
    ASSERT_EQ(plan.Wanted(0, now), Chore::Connect);
    plan.Connecting(now);
    now += StreamPlan::ConnectLimit;
    EXPECT_EQ(plan.Housekeeping(false, Tone, now), Chore::None);
    now += 50ms;
    EXPECT_EQ(plan.Housekeeping(false, Tone, now), Chore::Reconnect);
    EXPECT_EQ(plan.Current(), State::Lost);
}

// Lost and Refused are tried again every 250 ms. Denied and Failed double the pause at each try,
// from 250 up to 4000 ms, and stay there.
TEST_F(Plan, AsksAgainAfterAPauseThatSuitsTheLoss)
{
    using Pauses = std::vector<std::chrono::milliseconds>;
    struct Case {
        State loss;
        Pauses pauses; // between tries, one after the other
    };
    const std::vector<Case> cases{
        {State::Lost, {250ms, 250ms, 250ms, 250ms, 250ms, 250ms}},
        {State::Refused, {250ms, 250ms, 250ms, 250ms, 250ms, 250ms}},
        {State::Denied, {250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms}},
        {State::Failed, {250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.loss));
        // A plan of its own for each loss, hiding the fixture's, so that one row's grown pause
        // does not reach the next. The clock is shared and simply runs on.
        StreamPlan plan{Rate};
        ASSERT_EQ(plan.Wanted(0, now), Chore::Connect);
        for (const auto pause : c.pauses) {
            plan.Connecting(now);
            plan.Lose(c.loss, now);
            EXPECT_EQ(plan.Current(), c.loss);
            // Both ways of asking are tried 1 ms early, since a tone must not get round the pause
            // any more than the timer may.
            EXPECT_EQ(plan.Wanted(Tone, now + pause - 1ms), Chore::None) << "asked again before " << pause.count() << " ms";
            EXPECT_EQ(plan.Housekeeping(false, Tone, now + pause - 1ms), Chore::None);
            now += pause;
            EXPECT_EQ(plan.Housekeeping(false, Tone, now), Chore::Connect);
        }
    }
}

TEST_F(Plan, ANewSweepAsksAtOnceAndWithTheShortestPause)
{
    ASSERT_EQ(plan.Wanted(0, now), Chore::Connect);
    // Five refusals in a row bring the pause to its longest, so that the check at the end can tell
    // whether it was reset.
    for (int k = 0; k < 5; ++k) {
        plan.Connecting(now);
        plan.Lose(State::Denied, now);
        now += 5s;
    }
    // Going Idle ends the retries and forgets the grown pause; ten seconds later the plan still
    // asks for nothing by itself.
    ASSERT_EQ(plan.Housekeeping(true, 0, now), Chore::Disconnect) << "the sweep ended: no more asking";
    ASSERT_EQ(plan.Current(), State::Idle);
    EXPECT_EQ(plan.Housekeeping(true, 0, now + 10s), Chore::None);
    now += 10s;
    ASSERT_EQ(plan.Wanted(0, now), Chore::Connect) << "a new sweep asks at once";
    plan.Connecting(now);
    plan.Lose(State::Denied, now);
    // Denied once in the new sweep, the plan is due again after RetryEvery, not after the four
    // seconds the last sweep had reached.
    EXPECT_EQ(plan.Housekeeping(false, 0, now + StreamPlan::RetryEvery), Chore::Connect);
}

TEST_F(Plan, APlayingStreamIsSuspendedAndResumed)
{
    Flowing();
    Answer(Tone);
    EXPECT_EQ(plan.SinkSuspended(now), Chore::None);
    EXPECT_EQ(plan.Current(), State::Suspended);
    EXPECT_FALSE(plan.Takes()) << "the tones go on at the device's own clock";
    // The server asks for nothing while suspended, and that is not a hang.
    for (int k = 0; k < 200; ++k) {
        now += 50ms;
        ASSERT_EQ(plan.Housekeeping(false, Tone, now), Chore::None);
        ASSERT_EQ(plan.Wanted(0, now), Chore::None);
    }
    EXPECT_EQ(plan.ToWrite(Room, Tone, now, now), StreamPlan::Write{});
    // The stream comes back corked, not flowing, so the tones have to reach the lead again before
    // it is uncorked.
    EXPECT_EQ(plan.SinkResumed(now), Chore::Cork) << "what the server held from before is dropped";
    EXPECT_EQ(plan.Current(), State::Corked);
    EXPECT_EQ(plan.Wanted(Lead(), now), Chore::Uncork);
    EXPECT_EQ(Answer(Tone, now + 1s).overwrite, 0u) << "nothing of before is written over";
}

// Unlike a corked connection, which is kept for the next sweep, one that waits on a suspended sink
// is let go as soon as no sweep runs.
TEST_F(Plan, AStreamMadeOnASuspendedSinkWaitsForIt)
{
    ASSERT_EQ(plan.Wanted(0, now), Chore::Connect);
    plan.Connecting(now);
    plan.Ready(true, Target, now);
    EXPECT_EQ(plan.Current(), State::Suspended);
    EXPECT_EQ(plan.Wanted(Lead(), now), Chore::None) << "not uncorked on a suspended sink";
    EXPECT_EQ(plan.Housekeeping(true, 0, now + 1s), Chore::Disconnect) << "and not kept between sweeps";
    EXPECT_EQ(plan.Current(), State::Idle);
}

// The loss and the housekeeping fall on the same moment: without a sweep the plan does not wait
// for the retry pause before it lets go.
TEST_F(Plan, IdleLetsALostConnectionGo)
{
    Flowing();
    plan.Lose(State::Lost, now);
    EXPECT_EQ(plan.Housekeeping(true, 0, now), Chore::Disconnect);
    EXPECT_EQ(plan.Current(), State::Idle);
}

TEST_F(Plan, EndedStaysEnded)
{
    Flowing();
    plan.End();
    // A loss reported after End must not bring the plan back to Lost, from where it would try to
    // connect again.
    plan.Lose(State::Lost, now);
    EXPECT_EQ(plan.Current(), State::Ended);
    EXPECT_EQ(plan.Wanted(0, now), Chore::None);
    EXPECT_EQ(plan.ToWrite(Room, Tone, now, now), StreamPlan::Write{});
}

} // namespace
