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

constexpr int Rate = 48000;
// Multiplies before it divides, so whole milliseconds keep their exact count at this rate: 20 ms
// is 48000 * 20 / 1000 = 960 frames, 15 ms is 720.
constexpr std::size_t FramesOf(std::chrono::milliseconds Span) { return std::size_t(Rate * Span.count() / 1000); }
constexpr std::size_t LeadIn = FramesOf(std::chrono::milliseconds(StreamPlan::LeadInMs));
constexpr std::size_t Request = FramesOf(20ms); // a tone
constexpr std::size_t Room = FramesOf(80ms);    // what the server asks for at most

// Stands in for the stream around the plan: it passes in the time, does each chore in name only
// and reports back through Connecting, Ready, Wrote and Lose. Time stands still unless a test
// moves it.
class Plan : public testing::Test {
protected:
    StreamPlan plan{Rate};
    // An hour past the clock's zero, so that a time point left at its default lies far back and
    // cannot pass for the present.
    StreamPlan::Time now = StreamPlan::Time{} + 1h;

    // Connected, ready and uncorked, as the first tone finds it.
    void Flowing()
    {
        ASSERT_EQ(plan.Wanted(now), Chore::Connect);
        plan.Connecting(now);
        now += 30ms;
        // The false says that the sink is not suspended. A ready stream is still corked; the next
        // Wanted has to uncork it.
        plan.Ready(false, now);
        ASSERT_EQ(plan.Current(), State::Corked);
        // The answer itself moves the state: with Uncork the plan counts as Flowing at once, with
        // no report back.
        ASSERT_EQ(plan.Wanted(now), Chore::Uncork);
        ASSERT_EQ(plan.Current(), State::Flowing);
    }

    // A request answered as the stream would: returns the lead-in's silence written.
    std::size_t Answer(std::size_t Queued)
    {
        // Request only names a number of frames; the plan counts them as held once Wrote is told.
        // An answer of 0 is not reported, since nothing was written. Room, at 80 ms, is more than
        // a lead-in and a tone take together, so it does not cut them short.
        const std::size_t frames = plan.Request(Room, Queued, now);
        return frames ? plan.Wrote(frames, now) : 0;
    }
};

TEST_F(Plan, StartsWithALeadInOfSilenceBeforeTheFirstTone)
{
    Flowing();
    // Ten tones' worth of room is offered with one tone queued, so the answer is bounded by what
    // there is to play and not by the room.
    EXPECT_EQ(plan.Request(10 * Request, Request, now), LeadIn + Request) << "lead-in and the tone, nothing more";
    EXPECT_EQ(plan.Wrote(LeadIn + Request, now), LeadIn);
}

TEST_F(Plan, WritesNothingWhileCorked)
{
    Flowing();
    Answer(Request);
    // Longer than the 60 ms held, so all of it has been played when the sweep is reported over
    // (true, nothing queued).
    now += 100ms;
    ASSERT_EQ(plan.Housekeeping(true, 0, now), Chore::Cork);
    ASSERT_EQ(plan.Current(), State::Corked);
    now += 20ms;
    EXPECT_EQ(plan.Request(Request, Request, now), 0u) << "what a corked stream is given is heard before the next tone";
}

TEST_F(Plan, FadesOutIntoSilenceAfterTheLastTone)
{
    Flowing();
    Answer(Request);
    // The tone's 60 ms (lead-in and tone) are nearly played; no tone follows.
    now += 45ms;
    // 45 of the 60 ms are played, so 15 ms of sound are left when the silence is asked for. With
    // that silence written, a second request at the same moment must get nothing.
    EXPECT_EQ(plan.Request(Request, 0, now), FramesOf(StreamPlan::RunDry))
        << "silence before the server runs dry, so that the last tone fades out";
    plan.Wrote(FramesOf(StreamPlan::RunDry), now);
    EXPECT_EQ(plan.Request(Request, 0, now), 0u) << "no buffer full of silence for the next tone to wait behind";
}

TEST_F(Plan, StartsTonesAfreshAfterTheServerRanDry)
{
    Flowing();
    Answer(Request);
    now += 70ms; // played out
    Answer(0);   // silence for want of tones
    now += 5ms;  // the next tone is late: 15 ms of that silence are still held
    // The 20 ms of silence written at 70 ms have 15 ms left at 75 ms. They count towards the 40 ms
    // lead-in, so 25 ms or 1200 frames are added; a whole lead-in on top would delay the tone.
    const std::size_t silent = Answer(Request);
    EXPECT_EQ(silent, LeadIn - FramesOf(15ms)) << "the tones start again as far ahead as after a start";
}

TEST_F(Plan, FlushesAndStartsAfreshAfterTheProgramWasStopped)
{
    Flowing();
    // A steady sweep first: a tone written and a housekeeping call every 20 ms. None each time
    // shows that such gaps are not taken for a stopped program.
    for (int k = 0; k < 5; ++k) {
        Answer(Request);
        now += 20ms;
        ASSERT_EQ(plan.Housekeeping(false, Request, now), Chore::None);
    }
    now += 1s; // stopped (SIGSTOP, a debugger) and continued
    EXPECT_EQ(plan.Housekeeping(false, Request, now), Chore::Flush) << "what the server holds from before is stale";
    // Its clock starts again at the pause's end: a server that asks nothing for a while after
    // the flush has not hung because of the time the program was stopped.
    now += 50ms;
    EXPECT_EQ(plan.Housekeeping(false, Request, now), Chore::None);
    EXPECT_EQ(plan.Current(), State::Flowing);
    // The whole lead-in shows that the plan forgot what it had counted as held; otherwise the
    // remainder would have been taken off.
    EXPECT_EQ(Answer(Request), LeadIn) << "a fresh lead-in after the flush";
}

TEST_F(Plan, SeesAStoppedProgramFirstFromATone)
{
    Flowing();
    Answer(Request);
    now += 1s;
    // Wanted and Housekeeping both notice the gap since the plan was last called. Whichever comes
    // first gets the Flush, and the other, at the same time, finds nothing left to do.
    EXPECT_EQ(plan.Wanted(now), Chore::Flush) << "a tone that comes first after the pause flushes as well";
    EXPECT_EQ(plan.Housekeeping(false, Request, now), Chore::None) << "and only once";
    EXPECT_EQ(Answer(Request), LeadIn);
}

// The tones held 60 ms ahead, and the server asks for nothing from then on.
class Stalling : public Plan {
protected:
    void SetUp() override
    {
        Flowing();
        Answer(Request);
        // The wait is counted from when the held sound runs out, not from the last request: a
        // server with 60 ms in hand has no reason to ask sooner.
        const auto stalled = now + 60ms + StreamPlan::StallLimit;
        // Steps of 10 ms, because one long jump would look like a stopped program and bring a
        // Flush. The loop ends on the limit or less than a step before it, and the step after it
        // goes past.
        while (now + 10ms <= stalled) {
            now += 10ms;
            ASSERT_EQ(plan.Housekeeping(false, Request, now), Chore::None);
            ASSERT_EQ(plan.Current(), State::Flowing) << "not stalled yet";
        }
        now += 10ms;
        ASSERT_EQ(plan.Housekeeping(false, Request, now), Chore::None) << "the stream is kept for now";
        ASSERT_EQ(plan.Current(), State::Stalled);
        ASSERT_FALSE(plan.Takes()) << "the tones go on at the device's own clock";
    }
};

TEST_F(Stalling, StartsAfreshWhenTheServerAsksAgain)
{
    now += 500ms;
    // The stream is taken up again where it is, without a new connection or a cork, and the flush
    // makes the next answer begin with a whole lead-in.
    EXPECT_EQ(plan.Asked(now), Chore::Flush) << "the server played on meanwhile: what it holds is stale";
    EXPECT_EQ(plan.Current(), State::Flowing);
    EXPECT_EQ(Answer(Request), LeadIn);
    EXPECT_EQ(plan.Asked(now), Chore::None) << "once";
}

TEST_F(Stalling, ConnectsAgainToAServerThatHasHung)
{
    // The second limit runs from the moment the stream was found stalled. Up to it the connection
    // is kept, in case the server asks again.
    const auto given = now + StreamPlan::StalledLimit;
    while (now + 50ms <= given) {
        now += 50ms;
        ASSERT_EQ(plan.Housekeeping(false, 0, now), Chore::None);
    }
    now += 50ms;
    // Reconnect gives the old connection up and leaves the plan Lost; the new one is a chore of
    // its own, due RetryEvery later.
    EXPECT_EQ(plan.Housekeeping(false, 0, now), Chore::Reconnect);
    EXPECT_EQ(plan.Current(), State::Lost);
    now += StreamPlan::RetryEvery;
    EXPECT_EQ(plan.Housekeeping(false, 0, now), Chore::Connect);
}

TEST_F(Plan, GivesUpOnAConnectionThatIsNeverReady)
{
    ASSERT_EQ(plan.Wanted(now), Chore::Connect);
    plan.Connecting(now);
    now += StreamPlan::ConnectLimit;
    // Exactly at the limit the plan still waits; it gives up at the first housekeeping after it.
    EXPECT_EQ(plan.Housekeeping(false, Request, now), Chore::None);
    now += 50ms;
    EXPECT_EQ(plan.Housekeeping(false, Request, now), Chore::Reconnect);
    EXPECT_EQ(plan.Current(), State::Lost);
}

TEST_F(Plan, AsksAgainAfterAPauseThatSuitsTheLoss)
{
    using Pauses = std::vector<std::chrono::milliseconds>;
    struct Case {
        State loss;
        Pauses pauses; // between tries, one after the other
    };
    // After Lost and Refused the pause stays at 250 ms. After Denied and Failed it doubles with
    // each try, 250, 500, 1000, 2000, 4000, and stays there, as the sixth entry checks.
    const std::vector<Case> cases{
        {State::Lost, {250ms, 250ms, 250ms, 250ms, 250ms, 250ms}},
        {State::Refused, {250ms, 250ms, 250ms, 250ms, 250ms, 250ms}},
        {State::Denied, {250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms}},
        {State::Failed, {250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.loss));
        // Hides the fixture's plan, so that each kind of loss begins with the shortest pause; the
        // time simply runs on from case to case.
        StreamPlan plan{Rate};
        ASSERT_EQ(plan.Wanted(now), Chore::Connect);
        for (const auto pause : c.pauses) {
            plan.Connecting(now);
            plan.Lose(c.loss, now);
            EXPECT_EQ(plan.Current(), c.loss);
            // One millisecond early, neither a tone nor the housekeeping may bring a try; at the
            // full pause it is due. The Connect below is answered by Connecting at the top of the
            // next pass.
            EXPECT_EQ(plan.Wanted(now + pause - 1ms), Chore::None) << "asked again before " << pause.count() << " ms";
            EXPECT_EQ(plan.Housekeeping(false, Request, now + pause - 1ms), Chore::None);
            now += pause;
            EXPECT_EQ(plan.Housekeeping(false, Request, now), Chore::Connect);
        }
    }
}

TEST_F(Plan, ANewSweepAsksAtOnceAndWithTheShortestPause)
{
    ASSERT_EQ(plan.Wanted(now), Chore::Connect);
    for (int k = 0; k < 5; ++k) {
        plan.Connecting(now);
        plan.Lose(State::Denied, now);
        // Outlasts the longest pause of 4 s, so another try is due when the sweep ends. The
        // Disconnect below shows that the end of the sweep comes before a due try.
        now += 5s;
    }
    ASSERT_EQ(plan.Housekeeping(true, 0, now), Chore::Disconnect) << "the sweep ended: no more asking";
    ASSERT_EQ(plan.Current(), State::Idle);
    EXPECT_EQ(plan.Housekeeping(true, 0, now + 10s), Chore::None);
    now += 10s;
    ASSERT_EQ(plan.Wanted(now), Chore::Connect) << "a new sweep asks at once";
    plan.Connecting(now);
    plan.Lose(State::Denied, now);
    // A sixth denial in a row would mean a wait of 4 s. Going idle has reset the pause, so the try
    // is due after RetryEvery.
    EXPECT_EQ(plan.Housekeeping(false, 0, now + StreamPlan::RetryEvery), Chore::Connect);
}

TEST_F(Plan, APlayingStreamIsSuspendedAndResumed)
{
    Flowing();
    Answer(Request);
    EXPECT_EQ(plan.Suspend(true, now), Chore::None);
    EXPECT_EQ(plan.Current(), State::Suspended);
    EXPECT_FALSE(plan.Takes()) << "the tones go on at the device's own clock";
    // The server asks for nothing while suspended, and that is not a hang.
    for (int k = 0; k < 200; ++k) {
        // Ten seconds in all, in steps short enough not to look like a stopped program.
        now += 50ms;
        ASSERT_EQ(plan.Housekeeping(false, Request, now), Chore::None);
        ASSERT_EQ(plan.Wanted(now), Chore::None);
    }
    EXPECT_EQ(plan.Request(Request, Request, now), 0u);
    // Resuming leads to Corked and not straight to Flowing: the next tone uncorks the stream and
    // gets a whole lead-in, as nothing from before counts.
    EXPECT_EQ(plan.Suspend(false, now), Chore::Cork) << "what the server held from before is dropped";
    EXPECT_EQ(plan.Current(), State::Corked);
    EXPECT_EQ(plan.Wanted(now), Chore::Uncork);
    EXPECT_EQ(Answer(Request), LeadIn);
}

TEST_F(Plan, AStreamMadeOnASuspendedSinkWaitsForIt)
{
    ASSERT_EQ(plan.Wanted(now), Chore::Connect);
    plan.Connecting(now);
    plan.Ready(true, now);
    EXPECT_EQ(plan.Current(), State::Suspended);
    EXPECT_EQ(plan.Wanted(now), Chore::None) << "not uncorked on a suspended sink";
    // A flowing stream is corked and kept when its sweep ends; a suspended one is let go, and a
    // later sweep connects anew.
    EXPECT_EQ(plan.Housekeeping(true, 0, now + 1s), Chore::Disconnect) << "and not kept between sweeps";
    EXPECT_EQ(plan.Current(), State::Idle);
}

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
    // A loss reported after the end must not move the plan to Lost, from where it would ask for a
    // connection again.
    plan.Lose(State::Lost, now);
    EXPECT_EQ(plan.Current(), State::Ended);
    EXPECT_EQ(plan.Wanted(now), Chore::None);
    EXPECT_EQ(plan.Request(Request, Request, now), 0u);
}

} // namespace
