#pragma once
// What the sound server's stream does, decided apart from libpulse: its state, what it
// writes at each of the server's requests, how far ahead of what is heard the tones must be
// queued, and the housekeeping between requests. Every moment is given by the caller, so
// that a test can run it on a clock of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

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

    // What one write holds, in frames: Overwrite frames of the tail written last are written
    // over (the write seeks back by that much); Keep frames of it are heard as they are, and
    // the tones' samples move on past them; then Tones frames of tones and a Tail of what
    // follows them if no tone comes: the fade-out and silence.
    struct Write {
        std::size_t overwrite = 0;
        std::size_t keep = 0;
        std::size_t tones = 0;
        std::size_t tail = 0;
        bool operator==(const Write&) const = default;
    };

    explicit StreamPlan(int Rate);

    State Current() const { return state_; }
    // A stream in this state is there and takes the tones, or will when uncorked.
    static bool Takes(State In) { return In == State::Corked || In == State::Flowing; }
    bool Takes() const { return Takes(state_); }
    // The flush just asked for follows a pause of the program that came soon after another:
    // it is starved of processor time, not stopped once (SIGSTOP, a debugger).
    bool Starved() const { return starved_; }

    // How far ahead of what is heard the tones are to be queued, so that every request of
    // the server finds them there.
    Clock::duration Lead() const { return lead_; }

    // Queued frames of tones wait. A corked stream is uncorked once they reach the lead (or
    // soon after the first of them, if they do not).
    Chore Wanted(std::size_t Queued, Time Now);
    // The caller connects.
    void Connecting(Time Now);
    // The stream is ready and keeps Target frames of what it is given; its sink may be
    // suspended already.
    void Ready(bool Suspended, std::size_t Target, Time Now);
    // The server suspended the stream's sink, or resumed it.
    Chore SinkSuspended(Time Now);
    Chore SinkResumed(Time Now);
    // The sound takes this long from the server's read to the listener: the lead holds that
    // beyond what the server keeps.
    void SinkLatency(Clock::duration Latency);
    // The connection or its stream ended with Why (Lost, Refused, Denied or Failed).
    void Lose(State Why, Time Now);
    void End();

    // The server asks for samples; ToWrite follows.
    Chore Asked(Time Now);
    // What to write where the server has Room frames for what Queued frames of tones wait;
    // TailHeardAt: when the first frame of the tail written last is heard.
    Write ToWrite(std::size_t Room, std::size_t Queued, Time TailHeardAt, Time Now) const;
    // Written as Done says.
    void Wrote(const Write& Done, Time Now);
    // A request was answered, and Left frames of tones are still queued: the lead follows
    // what the server asks for.
    void Answered(std::size_t Left);
    // What ends the sound where no tone is to follow: its fade-out, unless that is written.
    Write FadeOut() const;
    // What writes the fade-out over the last Frames of tones written, and over their tail.
    Write CutBack(std::size_t Frames) const;
    // How far ahead of what is heard the server may have read what it was given: what lies
    // beyond that may be written over.
    Clock::duration ReadAhead() const { return sinkLatency_ + longestAsk_ + ReadEarly; }
    // Frames of the tail written last that are still to be written over or kept.
    std::size_t TailFrames() const { return tail_; }

    // When Play returns for a tone of Length heard to its end at ToneHeardAt, the stream being
    // In and its lead Lead: a corked stream starts once the tones are the lead ahead, so at
    // once; a stream that plays takes them the lead ahead, counted in whole tones, so that each
    // return comes as an earlier tone ends, when the window shows that tone's reading anyway;
    // where no stream takes them, the tones go at their own time.
    static Time PlayReturnsAt(State In, Clock::duration Lead, Time ToneHeardAt, Clock::duration Length, Time Now);

    // Housekeeping, at each request and when requests stop: Idle says that no tone is
    // coming and the last one has faded out.
    Chore Housekeeping(bool Idle, std::size_t Queued, Time Now);
    // When housekeeping is due if no request comes first; none while nothing can change
    // without an event.
    std::optional<Time> HousekeepingDue() const;

    static constexpr std::chrono::milliseconds TickEvery{50};
    static constexpr std::chrono::milliseconds PausedAfter{200};
    static constexpr std::chrono::seconds StarvedWithin{5};
    static constexpr std::chrono::milliseconds StallLimit{200};
    static constexpr std::chrono::milliseconds StalledLimit{500};
    static constexpr std::chrono::milliseconds ConnectLimit{1000};
    static constexpr std::chrono::milliseconds RetryEvery{250};
    static constexpr std::chrono::milliseconds LongestRetry{4000};
    // A fresh stream's lead: more than the largest request PipeWire makes at 48 kHz.
    static constexpr std::chrono::milliseconds FirstLead{200};
    // What the queue keeps beyond the server's requests: a late wake-up of the program.
    static constexpr std::chrono::milliseconds Margin{40};
    // How long after the first tone a stream is uncorked with fewer tones than the lead.
    static constexpr std::chrono::milliseconds RushLimit{10};
    // The fade-out and silence after it: PipeWire's pulse service, run dry, leaves the last
    // part of a stream unplayed (at a 2048-frame cycle, a fade-out of 5 ms followed by 5 ms
    // of silence was cut at 70 % of full level).
    static constexpr std::chrono::milliseconds TailLength{60};
    // How much sooner than its request the server may read.
    static constexpr std::chrono::milliseconds ReadEarly{5};

private:
    void Enter(State Next, Time Now);
    void StartAfresh(Time Now);
    Chore GoOnAfterPause(Time Now);
    std::size_t FramesIn(Clock::duration Span) const;
    Clock::duration SpanOf(std::size_t Frames) const;
    Clock::duration LeastLead() const;

    const int rate_;
    State state_ = State::Idle;
    Time enteredAt_{};                // when the state was entered
    Time lastEvent_{};                // the last request or housekeeping
    Time lastAsk_{};                  // the last request
    Time lastPause_{};                // when the program last went on after a pause of its own
    bool starved_ = false;
    Clock::duration longestAsk_{};    // the longest pause between two requests
    Time retryAt_{};                  // when a lost connection is tried again
    Time rushUntil_ = Time::max();    // when a corked stream with tones is uncorked anyway
    Clock::duration retryPause_ = RetryEvery;
    Clock::duration lead_ = FirstLead;
    Clock::duration sinkLatency_{};
    std::size_t target_ = 0;          // frames the server keeps of the stream
    std::size_t tail_ = 0;            // frames of the tail written last
    std::size_t leastLeft_ = SIZE_MAX; // the fewest frames of tones left at a request, lately
    int writesSinceLead_ = 0;          // requests answered since the lead last changed
    Time heardUntil_{};               // about when what was written has all been played
};
