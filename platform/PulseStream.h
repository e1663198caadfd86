#pragma once
// A playback stream on the user's sound server (PulseAudio, or PipeWire's PulseAudio
// service), through libpulse's asynchronous API on a thread of its own. Nothing here
// waits on the server: a server that hangs holds up no caller, and is left behind. What
// the stream does is StreamPlan's; this carries it out, and passes on what the server says
// of when its samples are heard.
#include "StreamPlan.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct pa_context;
struct pa_sink_info;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

class PulseStream {
public:
    using State = StreamPlan::State;
    using Clock = StreamPlan::Clock;
    using Time = StreamPlan::Time;

    // What the stream plays, and whom it tells. Called on the stream's own thread, or on
    // Play's caller while the stream has none.
    class Source {
    public:
        virtual ~Source() = default;
        // Frames of queued tones.
        virtual std::size_t Queued() = 0;
        // Fills Tones with the next samples of the tones, and Tail with what would follow
        // them if no tone came; the tail moves nothing on.
        virtual void Render(std::span<float> Tones, std::span<float> Tail) = 0;
        // A tail of Frames was heard as it was: the tones move on past it, from silence.
        virtual void Rest(std::size_t Frames) = 0;
        // When the next frame that Render gives is heard.
        virtual Time NextHeardAt() = 0;
        // At At, the frame heard is Behind frames before the next one that Render gives;
        // Advancing: the sound goes on from there, else it stands. Block: the frames that
        // the server reads at once, where it tells the time only to within them, else 0.
        virtual void Heard(Time At, double Behind, bool Advancing, std::size_t Block) = 0;
        // No tone is coming, and the last one has been heard.
        virtual bool Idle() = 0;
        // The stream entered Now; Why is what the server or the system said, if anything.
        virtual void Changed(State Now, const std::string& Why) = 0;
        // The sink the stream plays on runs at Rate.
        virtual void SinkRate(int Rate) = 0;
        // The sink that PULSE_SINK names is not there: the server's default plays.
        virtual void SinkMissing(const std::string& Name) = 0;
        // The server ran out of samples while tones waited to be written: the program was
        // too slow to hand them over, and the listener hears a hole.
        virtual void FellBehind() = 0;
        // The program keeps being paused for so long that the server runs dry: it gets too
        // little processor time.
        virtual void Starved() = 0;
    };

    PulseStream(Source& From, int Rate);
    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Tones are queued (or none, to connect ahead of them): connects first if need be (and
    // again while the server is gone), uncorks the stream once they are far enough ahead,
    // and hands the server what it asked for and did not get yet. Returns at once.
    void Play();
    // How far ahead of what is heard the tones are to be queued.
    Clock::duration Lead() const { return lead_; }
    // What the stream does now.
    State Current() const { return shown_; }
    // Hands the server the fade-out of what it plays, where it does not have it yet, so
    // that the tones end as they would had no more come; then waits for nothing.
    void FadeOut();
    // Writes the fade-out over the last Frames of tones written, where the server cannot have
    // read them yet (ReadAhead says how far it may have); says whether it did.
    bool CutBack(std::size_t Frames);
    Clock::duration ReadAhead() const { return readAhead_; }

    // Disconnects and ends the stream's thread; waits on nothing but that thread, which
    // never waits on the server.
    void End();

private:
    using Chore = StreamPlan::Chore;

    bool StartLoop();
    void Want(); // tones are queued: connects, uncorks or writes
    void Do(Chore What);
    void Connect();
    void OpenStream();
    void WriteWhatFits();
    void Write(std::size_t Frames, bool Answers);
    void Send(const StreamPlan::Write& What);
    void Housekeeping();
    void Lose(State Why, std::string Reason);
    void LoseLater(State Why, std::string Reason); // from inside libpulse's callbacks
    void ReopenLater();                            // the stream, on the default sink
    void AtNextTurn();                             // of the loop: what is pending then
    void NextTurn();
    void DropStream();
    void DropContext();
    void Arm();
    void Report();
    void AskSinkRate();
    void StartsAfresh();
    std::size_t ReadStep(std::int64_t ReadIndex); // from a timing report's read index, in bytes
    std::size_t FramesOf(int Ms) const;

    static void OnContextState(pa_context* Context, void* Self);
    static void OnStreamState(pa_stream* Stream, void* Self);
    static void OnSuspended(pa_stream* Stream, void* Self);
    static void OnMoved(pa_stream* Stream, void* Self);
    static void OnWrite(pa_stream* Stream, std::size_t Bytes, void* Self);
    static void OnTiming(pa_stream* Stream, void* Self);
    static void OnUnderflow(pa_stream* Stream, void* Self);
    static void OnSinkInfo(pa_context* Context, const pa_sink_info* Info, int Last, void* Self);

    Source& source_;
    const int rate_;
    std::mutex lifeMutex_; // held while the thread is started, used or ended by a caller
    bool ended_ = false;   // under lifeMutex_
    pa_threaded_mainloop* loop_ = nullptr;
    // The rest belongs to the stream's thread, or to a caller that holds its lock (or, while
    // there is no thread, lifeMutex_).
    StreamPlan plan_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* timer_ = nullptr;
    Time armedFor_ = Time::max(); // when timer_ goes off
    bool losePending_ = false;
    bool reopenPending_ = false;
    State loseAs_ = State::Lost;
    std::string reason_;                  // what was said of the last loss
    State reported_ = State::Idle;        // the state the source was last told of
    std::string missingSink_;             // the sink PULSE_SINK names, found missing
    Clock::duration sinkLatency_{};       // from the server's read to the listener
    std::size_t lastAsk_ = 0;             // frames the server asked for last
    std::size_t readStep_ = 0;            // the frames by which the read index moves at once
    std::int64_t lastReadIndex_ = -1;     // in frames, at the last timing report
    std::int64_t readAt_ = -1;            // the read index, in bytes, at the last report since a start
    int readMoves_ = 0;                   // reports since a start at which it had moved
    Time startedAt_{};                    // of the last start or flush
    std::vector<float> samples_;          // what one write sends
    std::atomic<State> shown_ = State::Idle;
    std::atomic<Clock::duration> lead_{StreamPlan::FirstLead};
    std::atomic<Clock::duration> readAhead_{StreamPlan::ReadEarly};
};
