#include "StreamPlan.h"

#include <algorithm>

namespace {

// How many requests show that the tones are queued further ahead than the server needs.
constexpr int LeadWindow = 25;

} // namespace

StreamPlan::StreamPlan(int Rate) : rate_(Rate) {}

StreamPlan::Chore StreamPlan::Wanted(std::size_t Queued, Time Now)
{
    switch (state_) {
    case State::Idle:
        retryPause_ = RetryEvery; // a new sweep asks at once
        return Chore::Connect;
    case State::Lost:
    case State::Refused:
    case State::Denied:
    case State::Failed:
        return Now >= retryAt_ ? Chore::Connect : Chore::None;
    case State::Corked:
        if (!Queued)
            return Chore::None;
        // The first tones are heard at once and the lead is built up over them: the stream
        // starts once they are that far ahead, which takes the program a few ms.
        if (Queued < FramesIn(lead_) && Now < rushUntil_) {
            rushUntil_ = std::min(rushUntil_, Now + RushLimit);
            return Chore::None;
        }
        Enter(State::Flowing, Now);
        StartAfresh(Now);
        lastEvent_ = Now;
        return Chore::Uncork;
    case State::Flowing: {
        const bool paused = Now - lastEvent_ > PausedAfter;
        lastEvent_ = Now;
        return paused ? GoOnAfterPause(Now) : Chore::None;
    }
    case State::Connecting:
    case State::Suspended:
    case State::Stalled:
    case State::Ended:
        break;
    }
    return Chore::None;
}

void StreamPlan::Connecting(Time Now)
{
    Enter(State::Connecting, Now);
}

void StreamPlan::Ready(bool Suspended, std::size_t Target, Time Now)
{
    retryPause_ = RetryEvery;
    // A server of its own (another sink, another quantum) and its own pace of requests.
    target_ = Target;
    lead_ = std::max<Clock::duration>(FirstLead, LeastLead());
    longestAsk_ = {};
    Enter(Suspended ? State::Suspended : State::Corked, Now);
}

void StreamPlan::SinkLatency(Clock::duration Latency)
{
    sinkLatency_ = Latency;
    lead_ = std::max(lead_, LeastLead());
}

StreamPlan::Clock::duration StreamPlan::LeastLead() const
{
    return SpanOf(target_) + sinkLatency_ + Margin;
}

StreamPlan::Chore StreamPlan::SinkSuspended(Time Now)
{
    if (Takes())
        Enter(State::Suspended, Now);
    return Chore::None;
}

StreamPlan::Chore StreamPlan::SinkResumed(Time Now)
{
    if (state_ != State::Suspended)
        return Chore::None;
    // What the server held when it stopped is stale: the stream starts again corked and
    // empty, as when it was made.
    Enter(State::Corked, Now);
    return Chore::Cork;
}

void StreamPlan::Lose(State Why, Time Now)
{
    if (state_ == State::Ended)
        return;
    Enter(Why, Now);
    if (Why == State::Denied || Why == State::Failed) {
        // Asking again at once would be refused again: the pause grows to a few seconds.
        retryAt_ = Now + retryPause_;
        retryPause_ = std::min<Clock::duration>(retryPause_ * 2, LongestRetry);
    } else {
        retryAt_ = Now + RetryEvery;
    }
}

void StreamPlan::End()
{
    state_ = State::Ended;
}

StreamPlan::Chore StreamPlan::Asked(Time Now)
{
    if (state_ == State::Flowing && lastAsk_ != Time{} && Now - lastAsk_ < StallLimit)
        longestAsk_ = std::max(longestAsk_, Now - lastAsk_);
    lastAsk_ = Now;
    if (state_ != State::Stalled)
        return Chore::None;
    // The server takes samples again. It played on (or caught up) meanwhile, and what is
    // written where it left off would fall behind that and be dropped: the tones start
    // afresh, as after a start.
    Enter(State::Flowing, Now);
    StartAfresh(Now);
    lastEvent_ = Now;
    return Chore::Flush;
}

StreamPlan::Write StreamPlan::ToWrite(std::size_t Room, std::size_t Queued, Time TailHeardAt, Time Now) const
{
    // What a corked stream was given would be heard before the next tone.
    if (state_ != State::Flowing || !Queued)
        return {};
    Write write;
    if (tail_) {
        // The tail is written over where the server cannot have read it yet; once read, it
        // is heard, and the tones follow it.
        if (TailHeardAt - Now > ReadAhead())
            write.overwrite = tail_;
        else
            write.keep = tail_;
    }
    write.tones = std::min(Room + write.overwrite, Queued);
    if (!write.tones)
        return {};
    // The fade-out goes to the server with the last tone there is: should none follow in
    // time, it is heard, and not a cut at full level.
    if (write.tones == Queued)
        write.tail = FramesIn(TailLength);
    return write;
}

StreamPlan::Write StreamPlan::FadeOut() const
{
    if (state_ != State::Flowing || tail_)
        return {};
    return {.tail = FramesIn(TailLength)};
}

StreamPlan::Write StreamPlan::CutBack(std::size_t Frames) const
{
    if (state_ != State::Flowing)
        return {};
    return {.overwrite = Frames + tail_, .tail = FramesIn(TailLength)};
}

void StreamPlan::Wrote(const Write& Done, Time Now)
{
    if ((Done.overwrite && Done.tones) || Done.keep) {
        // The queue ran out at a request while more tones were coming: they are to be
        // queued further ahead.
        lead_ += Margin;
        leastLeft_ = SIZE_MAX;
        writesSinceLead_ = 0;
    }
    heardUntil_ = std::max(heardUntil_ - SpanOf(Done.overwrite), Now) + SpanOf(Done.tones + Done.tail);
    tail_ = Done.tail;
}

void StreamPlan::Answered(std::size_t Left)
{
    const std::size_t margin = FramesIn(Margin);
    if (Left && Left < margin) {
        lead_ += SpanOf(margin - Left);
        leastLeft_ = SIZE_MAX;
        writesSinceLead_ = 0;
        return;
    }
    if (!Left)
        return; // the queue ran out: a shortage if more tones come (Wrote), else the end
    leastLeft_ = std::min(leastLeft_, Left);
    if (++writesSinceLead_ < LeadWindow)
        return;
    // Tones queued further ahead than the server ever asks for only delay a stop.
    if (leastLeft_ > margin + FramesIn(Margin / 2))
        lead_ = std::max(lead_ - SpanOf(leastLeft_ - margin), LeastLead());
    leastLeft_ = SIZE_MAX;
    writesSinceLead_ = 0;
}

StreamPlan::Time StreamPlan::PlayReturnsAt(State In, Clock::duration Lead, Time ToneHeardAt, Clock::duration Length,
                                           Time Now)
{
    switch (In) {
    case State::Corked:
        return Now;
    case State::Flowing: {
        const Clock::duration whole = Length > Clock::duration{} ? (Lead + Length - Clock::duration(1)) / Length * Length : Lead;
        return ToneHeardAt - whole;
    }
    default:
        return ToneHeardAt;
    }
}

StreamPlan::Chore StreamPlan::Housekeeping(bool Idle, std::size_t Queued, Time Now)
{
    const bool paused = Now - lastEvent_ > PausedAfter;
    lastEvent_ = Now;
    if (state_ == State::Flowing && paused)
        return GoOnAfterPause(Now);
    if (state_ == State::Corked && Queued && Now >= rushUntil_)
        return Wanted(Queued, Now);
    if (Idle) {
        switch (state_) {
        case State::Flowing:
            // Corking flushes what the server still holds: the last tone's fade-out is heard
            // first.
            if (Now < heardUntil_ + sinkLatency_)
                return Chore::None;
            Enter(State::Corked, Now);
            return Chore::Cork;
        case State::Corked:
        case State::Idle:
        case State::Ended:
            return Chore::None;
        case State::Connecting:
            break; // made ahead of the first tone: kept, within its limit
        default:
            // Nothing is wanted: no more connecting, and no suspended stream kept, until
            // tones are wanted again.
            Enter(State::Idle, Now);
            return Chore::Disconnect;
        }
    }
    switch (state_) {
    case State::Flowing:
        // A server that takes nothing of queued tones for this long after it ran out stalls:
        // the tones go on at their pace meanwhile. (A null sink that was idle asks for its
        // first samples only once the long block it rendered ahead is over.)
        if (Queued && Now > heardUntil_ + StallLimit)
            Enter(State::Stalled, Now);
        break;
    case State::Stalled:
        // It has hung, or dropped the stream without a word.
        if (Now - enteredAt_ > StalledLimit) {
            Lose(State::Lost, Now);
            return Chore::Reconnect;
        }
        break;
    case State::Connecting:
        // A server that takes the connection but does not answer.
        if (Now - enteredAt_ > ConnectLimit) {
            Lose(State::Lost, Now);
            return Chore::Reconnect;
        }
        break;
    case State::Lost:
    case State::Refused:
    case State::Denied:
    case State::Failed:
        if (Now >= retryAt_)
            return Chore::Connect;
        break;
    default:
        break;
    }
    return Chore::None;
}

std::optional<StreamPlan::Time> StreamPlan::HousekeepingDue() const
{
    switch (state_) {
    case State::Idle:
    case State::Ended:
        return std::nullopt;
    case State::Corked:
        // Nothing to keep: only tones that wait for the lead.
        if (rushUntil_ == Time::max())
            return std::nullopt;
        return rushUntil_;
    default:
        return lastEvent_ + TickEvery;
    }
}

void StreamPlan::Enter(State Next, Time Now)
{
    state_ = Next;
    enteredAt_ = Now;
    rushUntil_ = Time::max();
    if (Next != State::Flowing)
        tail_ = 0;
}

void StreamPlan::StartAfresh(Time Now)
{
    tail_ = 0;
    heardUntil_ = Now;
    lastAsk_ = {};
    starved_ = false;
}

StreamPlan::Chore StreamPlan::GoOnAfterPause(Time Now)
{
    // The program itself was stopped: the server may be well, and the tones go on. It ran
    // out meanwhile, and what is written where it left off would fall behind what it played
    // since and be dropped.
    StartAfresh(Now);
    starved_ = lastPause_ != Time{} && Now - lastPause_ < StarvedWithin;
    lastPause_ = Now;
    return Chore::Flush;
}

std::size_t StreamPlan::FramesIn(Clock::duration Span) const
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Span).count();
    return ns <= 0 ? 0 : std::size_t(ns * rate_ / 1'000'000'000);
}

StreamPlan::Clock::duration StreamPlan::SpanOf(std::size_t Frames) const
{
    return std::chrono::nanoseconds(std::int64_t(Frames) * 1'000'000'000 / rate_);
}
