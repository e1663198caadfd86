#pragma once
// A playback stream on the user's sound server (PulseAudio, or PipeWire's PulseAudio
// service), through libpulse's asynchronous API on a thread of its own. Nothing here
// waits on the server: a server that hangs holds up no caller, and is left behind.
#include <atomic>
#include <chrono>
#include <mutex>
#include <span>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

class PulseStream {
public:
    // What the stream plays. Called on the stream's own thread.
    class Source {
    public:
        virtual ~Source() = default;
        // Frames of queued tones.
        virtual std::size_t Queued() = 0;
        // Fills Out with the next samples: the queued tones, then silence.
        virtual void Render(std::span<float> Out) = 0;
        // No tone is coming, and the last one's fade-out has been played.
        virtual bool Idle() = 0;
        // The server began taking samples, or does not take them (anew, or still).
        virtual void Flowing(bool Now) = 0;
    };

    PulseStream(Source& From, int Rate);
    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Tones are queued: hands them to the server, connecting first if need be (and again
    // every so often while the server is gone), and uncorks the stream. Returns at once.
    void Play();
    // The server takes samples.
    bool Flowing() const { return flowing_; }
    // The last connection was refused: no server listens.
    bool Refused() const { return refused_; }
    // Disconnects and ends the stream's thread; waits on nothing but that thread, which
    // never waits on the server.
    void End();

    int Rate() const { return rate_; }

private:
    using Clock = std::chrono::steady_clock;

    void Resume();
    void Connect();
    void OpenStream();
    void Tick();
    void Write(std::size_t Bytes);
    void Lose();
    void LoseLater(); // from inside libpulse's callbacks
    void DropStream();
    void DropContext();
    void StartTicking();

    static void OnContextState(pa_context* Context, void* Self);
    static void OnStreamState(pa_stream* Stream, void* Self);
    static void OnWrite(pa_stream* Stream, std::size_t Bytes, void* Self);

    Source& source_;
    const int rate_;
    std::mutex lifeMutex_; // held while the thread is started, used or ended by a caller
    pa_threaded_mainloop* loop_ = nullptr;
    // The rest belongs to the stream's thread, or to a caller that holds its lock.
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* tick_ = nullptr;
    bool wanted_ = false;  // tones are queued or coming
    bool ticking_ = false;
    bool corked_ = true;
    bool ended_ = false;
    std::size_t leadInFrames_ = 0;
    bool ranDry_ = false; // silence was added for want of tones
    bool losePending_ = false;
    Clock::time_point heardUntil_{}; // about when what was written has all been played
    Clock::time_point connectedAt_{};
    Clock::time_point lastRequest_{};
    Clock::time_point lastTick_{};
    std::atomic<bool> flowing_ = false;
    std::atomic<bool> refused_ = false;
};
