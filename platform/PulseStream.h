#pragma once
// A playback stream on the user's sound server (PulseAudio, or PipeWire's PulseAudio
// service), through libpulse's asynchronous API on a thread of its own. Nothing here
// waits on the server: a server that hangs holds up no caller, and is left behind. What
// the stream does is StreamPlan's; this carries it out.
#include "StreamPlan.h"

#include <atomic>
#include <mutex>
#include <span>
#include <string>

struct pa_context;
struct pa_sink_info;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

class PulseStream {
public:
    using State = StreamPlan::State;
    using Clock = StreamPlan::Clock;

    // What the stream plays, and whom it tells. Called on the stream's own thread, or on
    // Play's caller while the stream has none.
    class Source {
    public:
        virtual ~Source() = default;
        // Frames of queued tones.
        virtual std::size_t Queued() = 0;
        // Fills Out with the next samples: the queued tones, then silence.
        virtual void Render(std::span<float> Out) = 0;
        // No tone is coming, and the last one's fade-out has been played.
        virtual bool Idle() = 0;
        // The stream entered Now; Why is what the server or the system said, if anything.
        virtual void Changed(State Now, const std::string& Why) = 0;
        // The sink the stream plays on runs at Rate.
        virtual void SinkRate(int Rate) = 0;
    };

    PulseStream(Source& From, int Rate);
    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Tones are queued, to be taken by TakenBy: hands the server what fits of them, unless
    // its next request comes by then and takes them (a write wakes the stream's thread);
    // connects first if need be (and again while the server is gone), and uncorks the
    // stream. Returns at once.
    void Play(Clock::time_point TakenBy);
    // The server asks for samples at a steady pace, and its next request comes by By.
    bool AsksBy(Clock::time_point By) const;
    // What the stream does now.
    State Current() const { return shown_; }
    // Disconnects and ends the stream's thread; waits on nothing but that thread, which
    // never waits on the server.
    void End();

private:
    using Chore = StreamPlan::Chore;

    bool StartLoop();
    void Want(Clock::time_point TakenBy); // tones are queued: connects, uncorks or writes
    void Do(Chore What);
    void Connect();
    void OpenStream();
    void Write(std::size_t Bytes);
    void Housekeeping();
    void Lose(State Why, std::string Reason);
    void LoseLater(State Why, std::string Reason); // from inside libpulse's callbacks
    void DropStream();
    void DropContext();
    void Arm();
    void Report();
    void AskSinkRate();

    static void OnContextState(pa_context* Context, void* Self);
    static void OnStreamState(pa_stream* Stream, void* Self);
    static void OnSuspended(pa_stream* Stream, void* Self);
    static void OnMoved(pa_stream* Stream, void* Self);
    static void OnWrite(pa_stream* Stream, std::size_t Bytes, void* Self);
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
    Clock::time_point armedFor_ = Clock::time_point::max(); // when timer_ goes off
    bool losePending_ = false;
    State loseAs_ = State::Lost;
    std::string reason_;                  // what was said of the last loss
    State reported_ = State::Idle;        // the state the source was last told of
    std::atomic<State> shown_ = State::Idle;
    // The last request since the stream began to flow, and the pause before it.
    std::atomic<Clock::time_point> lastAsk_{};
    std::atomic<Clock::duration> askEvery_{};
};
