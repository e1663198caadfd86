#include "StreamPlan.h"

#include <algorithm>

StreamPlan::StreamPlan(int Rate) : rate_(Rate) {}

StreamPlan::Chore StreamPlan::Wanted(Time Now)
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
        Enter(State::Flowing, Now);
        StartAfresh(Now);
        lastEvent_ = Now;
        return Chore::Uncork;
    case State::Flowing: {
        const bool paused = Now - lastEvent_ > PausedAfter;
        lastEvent_ = Now;
        if (!paused)
            return Chore::None;
        StartAfresh(Now);
        return Chore::Flush;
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

void StreamPlan::Ready(bool Suspended, Time Now)
{
    retryPause_ = RetryEvery;
    Enter(Suspended ? State::Suspended : State::Corked, Now);
}

StreamPlan::Chore StreamPlan::Suspend(bool Suspended, Time Now)
{
    if (Suspended && (state_ == State::Corked || state_ == State::Flowing)) {
        Enter(State::Suspended, Now);
        return Chore::None;
    }
    if (!Suspended && state_ == State::Suspended) {
        // What the server held when it stopped is stale: the stream starts again corked
        // and empty, as when it was made.
        Enter(State::Corked, Now);
        return Chore::Cork;
    }
    return Chore::None;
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

std::size_t StreamPlan::Request(std::size_t Room, std::size_t Queued, Time Now)
{
    if (state_ != State::Flowing)
        return 0; // what a corked stream was given would be heard before the next tone
    // What is queued, never a buffer full of silence that the next tone would have to wait
    // behind; the server asks again as it plays.
    if (Queued && ranDry_) {
        // The tones start again as far ahead as after a start, or the next late one would
        // find the server dry at once.
        leadInFrames_ = FramesIn(std::chrono::milliseconds(LeadInMs) - (heardUntil_ - Now));
        ranDry_ = false;
    }
    std::size_t frames = std::min(Room, leadInFrames_ + Queued);
    if (!frames && heardUntil_ < Now + RunDry) {
        // Silence, so that the server does not run dry: the last tone fades out, and a late
        // one follows after no more silence than it lacked.
        frames = std::min(Room, FramesIn(RunDry));
        ranDry_ = true;
    }
    return frames;
}

std::size_t StreamPlan::Wrote(std::size_t Frames, Time Now)
{
    const std::size_t silent = std::min(leadInFrames_, Frames);
    leadInFrames_ -= silent;
    heardUntil_ = std::max(heardUntil_, Now) +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(Frames) / rate_));
    return silent;
}

StreamPlan::Chore StreamPlan::Housekeeping(bool Idle, std::size_t Queued, Time Now)
{
    const bool paused = Now - lastEvent_ > PausedAfter;
    lastEvent_ = Now;
    if (state_ == State::Flowing && paused) {
        // The program itself was stopped: the server may be well, and the tones go on. It ran
        // out meanwhile, and what is written where it left off would fall behind what it
        // played since and be dropped.
        StartAfresh(Now);
        return Chore::Flush;
    }
    if (Idle) {
        switch (state_) {
        case State::Flowing:
            Enter(State::Corked, Now);
            return Chore::Cork;
        case State::Corked:
        case State::Idle:
        case State::Ended:
            return Chore::None;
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

void StreamPlan::Enter(State Next, Time Now)
{
    state_ = Next;
    enteredAt_ = Now;
}

void StreamPlan::StartAfresh(Time Now)
{
    leadInFrames_ = FramesIn(std::chrono::milliseconds(LeadInMs));
    ranDry_ = false;
    heardUntil_ = Now;
}

std::size_t StreamPlan::FramesIn(Clock::duration Span) const
{
    return std::size_t(std::max(0.0, rate_ * std::chrono::duration<double>(Span).count()));
}
