/*
 * Keeps one reading of moment and frame as an anchor, from which Position works out later frames
 * and HeardAt the moment of a given frame; an accepted reading replaces the whole anchor.
 */
#include "HeardClock.h"

#include <algorithm>

HeardClock::HeardClock(int Rate) : rate_(Rate) {}

void HeardClock::Heard(Time At, double Position, bool Advancing)
{
    at_ = At;
    position_ = Position;
    advancing_ = Advancing;
    block_ = 0;
}

void HeardClock::HeardInBlocks(Time At, double Position, bool Advancing, std::size_t Block)
{
    if (block_ == Block && advancing_ && Advancing) {
        const double standing = this->Position(At);
        // With Block 1024 and the line at 5000, readings from 3977 to 5000 leave the anchor alone;
        // 3976 or 5001 replaces it.
        if (Position <= standing && Position > standing - double(Block))
            return;
    }
    Heard(At, Position, Advancing);
    // Set after Heard, which clears it.
    block_ = Block;
}

double HeardClock::Position(Time Now) const
{
    if (!advancing_ || Now <= at_)
        return position_;
    return position_ + std::chrono::duration<double>(Now - at_).count() * rate_;
}

HeardClock::Time HeardClock::HeardAt(std::int64_t Position, Time Now) const
{
    // Where the sound stands, what comes after its frame is heard once it goes on, at the
    // earliest now.
    const Time from = advancing_ || double(Position) <= position_ ? at_ : std::max(at_, Now);
    // A frame before position_ gives a negative span, so a moment already past.
    return from + Span(double(Position) - position_);
}

HeardClock::Clock::duration HeardClock::Span(double Frames) const
{
    return std::chrono::round<Clock::duration>(std::chrono::duration<double>(Frames / rate_));
}
