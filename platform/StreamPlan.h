#pragma once
// What the sound server's stream does, decided apart from libpulse: its state, what it
// writes at each of the server's requests, and the housekeeping between them. Every moment
// is given by the caller, so that a test can run it on a clock of its own.
#include <chrono>
#include <cstddef>

class StreamPlan {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    enum class State {
        Idle,       // no connection, and none wanted
        Connecting, // a connection and its stream are on their way
        Corked,     // the stream is there, and holds nothing
        Flowing,    // the stream plays
        Suspended,  // the stream is there, but its sink is suspended
        Stalled,    // the stream is there, but the server takes nothing of it for now
        Lost,       // the server went away, hung, or did not answer: asked again soon
        Refused,    // no server listens: asked again soon
        Denied,     // the server refused the client: asked again after a growing pause
        Failed,     // the stream could not be made here (no memory, no descriptor): likewise
        Ended,
    };

    // What the stream's thread does after an event.
    enum class Chore {
        None,
        Connect,    // connect afresh
        Uncork,     // uncork the stream
        Cork,       // cork the stream and flush what it holds
        Flush,      // flush what the server holds: it went on meanwhile
        Disconnect, // let the connection go: nothing is wanted
        Reconnect,  // let the connection go, and connect again later
    };

    explicit StreamPlan(int Rate);

    State Current() const { return state_; }
    // A stream is there and takes the tones, or will when uncorked.
    bool Takes() const { return state_ == State::Corked || state_ == State::Flowing; }

    // Tones are queued.
    Chore Wanted(Time Now);
    // The caller connects.
    void Connecting(Time Now);
    // The stream is ready; its sink may be suspended already.
    void Ready(bool Suspended, Time Now);
    // The server suspended the stream's sink, or resumed it.
    Chore Suspend(bool Suspended, Time Now);
    // The connection or its stream ended with Why (Lost, Refused, Denied or Failed).
    void Lose(State Why, Time Now);
    void End();

    // The server asks for samples; Request follows.
    Chore Asked(Time Now);
    // The server asks for Room frames; Queued frames of tones wait. Returns how many frames
    // to write (0 for none), of which Silence() come first and the rest from the tones.
    std::size_t Request(std::size_t Room, std::size_t Queued, Time Now);
    // Frames were written as Request said (or fewer, where the server gave less room).
    // Returns how many of them are the lead-in's silence.
    std::size_t Wrote(std::size_t Frames, Time Now);

    // Housekeeping, at each request and when requests stop: Idle says that no tone is
    // coming and the last one has faded out.
    Chore Housekeeping(bool Idle, std::size_t Queued, Time Now);
    // When housekeeping is due if no request comes first.
    Time HousekeepingDue() const { return lastEvent_ + TickEvery; }

    static constexpr std::chrono::milliseconds TickEvery{50};
    static constexpr std::chrono::milliseconds PausedAfter{200};
    static constexpr std::chrono::milliseconds StallLimit{200};
    static constexpr std::chrono::milliseconds StalledLimit{500};
    static constexpr std::chrono::milliseconds ConnectLimit{1000};
    static constexpr std::chrono::milliseconds RetryEvery{250};
    static constexpr std::chrono::milliseconds LongestRetry{4000};
    static constexpr int LeadInMs = 40;
    static constexpr std::chrono::milliseconds RunDry{20};

private:
    void Enter(State Next, Time Now);
    void StartAfresh(Time Now);
    std::size_t FramesIn(Clock::duration Span) const;

    const int rate_;
    State state_ = State::Idle;
    Time enteredAt_{};                // when the state was entered
    Time lastEvent_{};                // the last request or housekeeping
    Time retryAt_{};                  // when a lost connection is tried again
    Clock::duration retryPause_ = RetryEvery;
    std::size_t leadInFrames_ = 0;
    bool ranDry_ = false;             // silence was added for want of tones
    Time heardUntil_{};               // about when what was written has all been played
};
