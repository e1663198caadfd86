#include "PulseStream.h"

#include <pulse/pulseaudio.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace std::chrono_literals;

// What the server may keep of the stream, and how much it asks for at a time. The tones
// come at their pace, so it keeps about the lead-in. A tone's worth a request: PipeWire
// wakes the stream as often as it asks, and smaller requests cost it more.
constexpr int TargetMs = 80;
constexpr int RequestMs = 20;
// Silence before the first tone after the stream starts: what the server keeps ahead, so
// that a tone that comes a little late follows without a gap.
constexpr int LeadInMs = 40;
// Where the server holds less than this and no tone is queued, silence is added so that
// it does not run dry: the last tone fades out, and a late one follows after no more
// silence than it lacked.
constexpr auto RunDry = 20ms;
// While tones are wanted, the stream's thread looks this often whether the server still
// takes samples, whether the tones have ended, and whether to connect again.
constexpr auto TickEvery = 50ms;
// A gap between ticks this long means the whole program was stopped, not the server.
constexpr auto PausedAfter = 200ms;
// A server that asks for no samples for this long has hung.
constexpr auto StallLimit = 250ms;
// A connection that is not ready after this long is given up and tried again.
constexpr auto ConnectLimit = 1s;
// A server that went away is asked again this often.
constexpr auto RetryEvery = 250ms;

std::size_t BytesOf(std::size_t Frames) { return Frames * sizeof(float); }

// Holds the stream thread's lock; the thread holds it only while it handles an event,
// and never while it waits on the server.
class Locked {
public:
    explicit Locked(pa_threaded_mainloop* Loop) : loop_(Loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

} // namespace

PulseStream::PulseStream(Source& From, int Rate) : source_(From), rate_(Rate) {}

PulseStream::~PulseStream()
{
    End();
}

void PulseStream::Play()
{
    std::lock_guard life(lifeMutex_);
    if (ended_)
        return;
    if (!loop_) {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop_);
    }
    Locked lock(loop_);
    wanted_ = true;
    Resume();
    if (!ticking_)
        StartTicking();
}

void PulseStream::Resume()
{
    if (!context_) {
        if (Clock::now() - connectedAt_ >= RetryEvery)
            Connect();
        return;
    }
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    if (corked_) {
        corked_ = false;
        ranDry_ = false;
        leadInFrames_ = std::size_t(rate_) * LeadInMs / 1000;
        lastRequest_ = Clock::now();
        pa_operation_unref(pa_stream_cork(stream_, 0, nullptr, nullptr));
    }
    // The server asked for what it lacked before these tones came, and does not ask again.
    const std::size_t room = pa_stream_writable_size(stream_);
    if (room > 0 && room != std::size_t(-1)) {
        lastRequest_ = Clock::now(); // it is not behind
        Write(room);
    }
}

void PulseStream::End()
{
    std::lock_guard life(lifeMutex_);
    ended_ = true;
    if (!loop_)
        return;
    {
        Locked lock(loop_);
        ended_ = true;
        wanted_ = false;
        DropStream();
        DropContext();
        if (tick_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(tick_);
            tick_ = nullptr;
        }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

void PulseStream::Connect()
{
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, program_invocation_short_name);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, program_invocation_short_name);
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), nullptr, properties);
    pa_proplist_free(properties);
    connectedAt_ = Clock::now();
    pa_context_set_state_callback(context_, OnContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        refused_ = true;
        Lose();
    }
}

void PulseStream::OpenStream()
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(rate_), 1};
    stream_ = pa_stream_new(context_, "Tone sweep", &spec, nullptr);
    if (!stream_) {
        LoseLater();
        return;
    }
    const auto bytesIn = [this](int ms) { return std::uint32_t(BytesOf(std::size_t(rate_) * ms / 1000)); };
    pa_buffer_attr buffer{};
    buffer.maxlength = std::uint32_t(-1);
    buffer.tlength = bytesIn(TargetMs);
    buffer.prebuf = bytesIn(RequestMs);
    buffer.minreq = bytesIn(RequestMs);
    buffer.fragsize = std::uint32_t(-1);
    pa_stream_set_state_callback(stream_, OnStreamState, this);
    pa_stream_set_write_callback(stream_, OnWrite, this);
    // Corked until tones are wanted, so that an idle stream lets the sink suspend.
    corked_ = true;
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream_, nullptr, &buffer, flags, nullptr, nullptr) < 0)
        LoseLater();
}

void PulseStream::Tick()
{
    const auto now = Clock::now();
    const bool paused = now - lastTick_ > PausedAfter;
    lastTick_ = now;
    if (paused) {
        // The program itself was stopped: the server may be well, and the tones go on. It
        // ran out meanwhile, and what is written where it left off would fall behind what
        // it played since and be dropped: start its buffer afresh, as after a start.
        lastRequest_ = now;
        if (stream_ && !corked_) {
            pa_operation_unref(pa_stream_flush(stream_, nullptr, nullptr));
            leadInFrames_ = std::size_t(rate_) * LeadInMs / 1000;
            ranDry_ = false;
            heardUntil_ = now;
        }
        return;
    }
    if (source_.Idle()) {
        wanted_ = false;
        if (stream_ && !corked_) {
            corked_ = true;
            pa_operation_unref(pa_stream_cork(stream_, 1, nullptr, nullptr));
            pa_operation_unref(pa_stream_flush(stream_, nullptr, nullptr));
        }
        if (!flowing_)
            DropContext(); // and no more connecting until tones are wanted again
        return;
    }
    if (flowing_ && !corked_ && source_.Queued() && now - lastRequest_ > StallLimit) {
        Lose();
        return;
    }
    if (!context_ && now - connectedAt_ >= RetryEvery)
        Connect();
    else if (context_ && !flowing_ && now - connectedAt_ > ConnectLimit)
        Lose(); // a server that takes the connection but does not answer
}

void PulseStream::Write(std::size_t Bytes)
{
    // What is queued, never a buffer full of silence that the next tone would have to
    // wait behind; the server asks again as it plays.
    const auto now = Clock::now();
    const auto framesIn = [this](Clock::duration span) {
        return std::size_t(std::max(0.0, rate_ * std::chrono::duration<double>(span).count()));
    };
    const std::size_t room = Bytes / sizeof(float);
    const std::size_t queued = source_.Queued();
    if (queued && ranDry_) {
        // The tones start again as far ahead as after a start, or the next late one
        // would find the server dry at once.
        leadInFrames_ = framesIn(std::chrono::milliseconds(LeadInMs) - (heardUntil_ - now));
        ranDry_ = false;
    }
    std::size_t frames = std::min(room, leadInFrames_ + queued);
    if (!frames && heardUntil_ < now + RunDry) {
        frames = std::min(room, framesIn(RunDry));
        ranDry_ = true;
    }
    if (!frames)
        return;
    void* data = nullptr;
    std::size_t bytes = BytesOf(frames);
    if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
        return;
    const std::span out(static_cast<float*>(data), bytes / sizeof(float));
    const std::size_t silent = std::min(leadInFrames_, out.size());
    std::memset(out.data(), 0, BytesOf(silent));
    leadInFrames_ -= silent;
    source_.Render(out.subspan(silent));
    pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    heardUntil_ = std::max(heardUntil_, now) +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(out.size()) / rate_));
}

void PulseStream::Lose()
{
    losePending_ = false;
    DropStream();
    DropContext();
    flowing_ = false;
    source_.Flowing(false);
}

void PulseStream::LoseLater()
{
    // libpulse still uses the context or stream that called us (a connection refused at
    // once even fails inside pa_context_connect): they are let go at the loop's next turn.
    flowing_ = false;
    if (losePending_)
        return;
    losePending_ = true;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->defer_new(
        api,
        [](pa_mainloop_api* api, pa_defer_event* event, void* self) {
            api->defer_free(event);
            auto& stream = *static_cast<PulseStream*>(self);
            if (stream.losePending_)
                stream.Lose();
        },
        this);
}

void PulseStream::DropStream()
{
    if (!stream_)
        return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    corked_ = true;
}

void PulseStream::DropContext()
{
    if (!context_)
        return;
    DropStream();
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void PulseStream::StartTicking()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval at{};
    pa_timeval_add(pa_gettimeofday(&at), std::chrono::microseconds(TickEvery).count());
    if (!ticking_)
        lastTick_ = Clock::now();
    ticking_ = true;
    if (tick_) {
        api->time_restart(tick_, &at);
        return;
    }
    tick_ = api->time_new(
        api, &at,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
            auto& stream = *static_cast<PulseStream*>(self);
            stream.ticking_ = false;
            stream.Tick();
            if (stream.wanted_ && !stream.ended_)
                stream.StartTicking();
        },
        this);
}

void PulseStream::OnContextState(pa_context* Context, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    switch (pa_context_get_state(Context)) {
    case PA_CONTEXT_READY:
        self.refused_ = false;
        self.OpenStream();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        self.refused_ = pa_context_errno(Context) == PA_ERR_CONNECTIONREFUSED;
        self.LoseLater();
        break;
    default:
        break;
    }
}

void PulseStream::OnStreamState(pa_stream* Stream, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    switch (pa_stream_get_state(Stream)) {
    case PA_STREAM_READY:
        self.flowing_ = true;
        self.source_.Flowing(true);
        if (self.wanted_)
            self.Resume();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        self.LoseLater();
        break;
    default:
        break;
    }
}

void PulseStream::OnWrite(pa_stream*, std::size_t Bytes, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    self.lastRequest_ = Clock::now();
    if (!self.corked_) // what a corked stream was given would be heard before the next tone
        self.Write(Bytes);
}
