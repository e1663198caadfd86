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

// What a failed connection's error means for the next try.
StreamPlan::State LossOf(int Error)
{
    switch (Error) {
    case PA_ERR_CONNECTIONREFUSED:
        return StreamPlan::State::Refused; // nobody listens
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
    case PA_ERR_VERSION:
        return StreamPlan::State::Denied; // somebody listens, and says no
    case PA_ERR_PROTOCOL: // the client's side broke (no memory for its shared buffers)
    case PA_ERR_INTERNAL:
    case PA_ERR_NOTSUPPORTED:
        return StreamPlan::State::Failed;
    default:
        return StreamPlan::State::Lost;
    }
}

std::string SystemError(int Error)
{
    return Error ? std::strerror(Error) : "the sound library could not start";
}

} // namespace

PulseStream::PulseStream(Source& From, int Rate) : source_(From), rate_(Rate), plan_(Rate) {}

PulseStream::~PulseStream()
{
    End();
}

void PulseStream::Play(Clock::time_point TakenBy)
{
    std::lock_guard life(lifeMutex_);
    if (ended_)
        return;
    if (!loop_) {
        if (plan_.Wanted(Clock::now()) != Chore::Connect)
            return; // a thread that could not be made is asked for again after a pause
        if (!StartLoop())
            return;
        Locked lock(loop_);
        Do(Chore::Connect);
        Arm();
        return;
    }
    Locked lock(loop_);
    Want(TakenBy);
}

bool PulseStream::AsksBy(Clock::time_point By) const
{
    // The last pause between two requests foretells the next one, while the stream flows and
    // the server keeps to it. The two are read apart: a wrong guess costs a wake-up, no more.
    if (shown_ != State::Flowing)
        return false;
    const Clock::duration every = askEvery_;
    const Clock::time_point next = lastAsk_.load() + every;
    constexpr auto Jitter = 1ms; // how much later than foretold a request may come
    return every > 0s && every <= std::chrono::milliseconds(TargetMs) && Clock::now() < next && next + Jitter <= By;
}

void PulseStream::Want(Clock::time_point TakenBy)
{
    const Chore chore = plan_.Wanted(Clock::now());
    if (chore != Chore::None) { // the requests' pace is measured afresh
        lastAsk_ = Clock::time_point{};
        askEvery_ = Clock::duration{};
    }
    Do(chore);
    // The server asked for what it lacked before these tones came, and does not ask again
    // until its next request.
    if (plan_.Current() == State::Flowing && !AsksBy(TakenBy))
        if (const std::size_t room = pa_stream_writable_size(stream_); room > 0 && room != std::size_t(-1))
            Write(room);
    Arm();
}

bool PulseStream::StartLoop()
{
    errno = 0;
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
    if (!loop_) {
        Lose(State::Failed, SystemError(errno));
        return false;
    }
    return true;
}

void PulseStream::End()
{
    std::lock_guard life(lifeMutex_);
    ended_ = true;
    if (!loop_) {
        plan_.End();
        return;
    }
    {
        Locked lock(loop_);
        plan_.End();
        DropContext();
        if (timer_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
            timer_ = nullptr;
        }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

void PulseStream::Do(Chore What)
{
    switch (What) {
    case Chore::None:
        break;
    case Chore::Connect:
        Connect();
        break;
    case Chore::Uncork:
        pa_operation_unref(pa_stream_cork(stream_, 0, nullptr, nullptr));
        break;
    case Chore::Cork:
        pa_operation_unref(pa_stream_cork(stream_, 1, nullptr, nullptr));
        pa_operation_unref(pa_stream_flush(stream_, nullptr, nullptr));
        break;
    case Chore::Flush:
        pa_operation_unref(pa_stream_flush(stream_, nullptr, nullptr));
        break;
    case Chore::Disconnect:
    case Chore::Reconnect:
        DropContext();
        break;
    }
    Report();
}

void PulseStream::Connect()
{
    DropContext();
    errno = 0;
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, program_invocation_short_name);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, program_invocation_short_name);
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), nullptr, properties);
    pa_proplist_free(properties);
    if (!context_) {
        Lose(State::Failed, SystemError(errno));
        return;
    }
    plan_.Connecting(Clock::now());
    pa_context_set_state_callback(context_, OnContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const int error = pa_context_errno(context_);
        LoseLater(LossOf(error), pa_strerror(error));
    }
}

void PulseStream::OpenStream()
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(rate_), 1};
    stream_ = pa_stream_new(context_, "Tone sweep", &spec, nullptr);
    if (!stream_) {
        LoseLater(State::Failed, pa_strerror(pa_context_errno(context_)));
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
    pa_stream_set_suspended_callback(stream_, OnSuspended, this);
    pa_stream_set_moved_callback(stream_, OnMoved, this);
    // Corked until tones are wanted, so that an idle stream lets the sink suspend.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream_, nullptr, &buffer, flags, nullptr, nullptr) < 0)
        LoseLater(State::Lost, pa_strerror(pa_context_errno(context_)));
}

void PulseStream::Write(std::size_t Bytes)
{
    const auto now = Clock::now();
    const std::size_t frames = plan_.Request(Bytes / sizeof(float), source_.Queued(), now);
    if (!frames)
        return;
    void* data = nullptr;
    std::size_t bytes = BytesOf(frames);
    if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
        return;
    const std::span out(static_cast<float*>(data), bytes / sizeof(float));
    const std::size_t silent = plan_.Wrote(out.size(), now);
    std::memset(out.data(), 0, BytesOf(silent));
    source_.Render(out.subspan(silent));
    pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseStream::Housekeeping()
{
    const bool idle = source_.Idle();
    Do(plan_.Housekeeping(idle, source_.Queued(), Clock::now()));
}

void PulseStream::Lose(State Why, std::string Reason)
{
    losePending_ = false;
    DropContext();
    reason_ = std::move(Reason);
    plan_.Lose(Why, Clock::now());
    Report();
}

void PulseStream::LoseLater(State Why, std::string Reason)
{
    // libpulse still uses the context or stream that called us (a connection refused at
    // once even fails inside pa_context_connect): they are let go at the loop's next turn.
    loseAs_ = Why;
    reason_ = std::move(Reason);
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
                stream.Lose(stream.loseAs_, stream.reason_);
            stream.Arm();
        },
        this);
}

void PulseStream::DropStream()
{
    if (!stream_)
        return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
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

void PulseStream::Arm()
{
    // Housekeeping comes with the server's requests; the timer is for when they stop, and
    // for the states in which the server asks nothing.
    switch (plan_.Current()) {
    case State::Idle:
    case State::Corked:
    case State::Ended:
        return;
    default:
        break;
    }
    const Clock::time_point due = plan_.HousekeepingDue();
    // Setting the timer wakes the stream's thread. A caller on another thread leaves a timer
    // that is due no later as it is: housekeeping that comes early only sets it again.
    if (timer_ && armedFor_ <= due && !pa_threaded_mainloop_in_thread(loop_))
        return;
    armedFor_ = due;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now());
    timeval at{};
    pa_timeval_add(pa_gettimeofday(&at), std::max<std::int64_t>(0, wait.count()));
    if (timer_) {
        api->time_restart(timer_, &at);
        return;
    }
    timer_ = api->time_new(
        api, &at,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
            auto& stream = *static_cast<PulseStream*>(self);
            stream.armedFor_ = Clock::time_point::max(); // a timer that went off is unset
            stream.Housekeeping();
            stream.Arm();
        },
        this);
}

void PulseStream::Report()
{
    const State now = plan_.Current();
    if (now == reported_ || now == State::Ended)
        return;
    reported_ = now;
    shown_ = now;
    source_.Changed(now, reason_);
}

void PulseStream::AskSinkRate()
{
    if (pa_operation* asked = pa_context_get_sink_info_by_index(context_, pa_stream_get_device_index(stream_),
                                                                OnSinkInfo, this))
        pa_operation_unref(asked);
}

void PulseStream::OnContextState(pa_context* Context, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    switch (pa_context_get_state(Context)) {
    case PA_CONTEXT_READY:
        self.OpenStream();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
        const int error = pa_context_errno(Context);
        self.LoseLater(LossOf(error), pa_strerror(error));
        break;
    }
    default:
        break;
    }
}

void PulseStream::OnStreamState(pa_stream* Stream, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    switch (pa_stream_get_state(Stream)) {
    case PA_STREAM_READY:
        self.reason_.clear();
        self.plan_.Ready(pa_stream_is_suspended(Stream) == 1, Clock::now());
        self.Report();
        self.AskSinkRate();
        if (!self.source_.Idle())
            self.Want(Clock::now());
        self.Arm();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        self.LoseLater(State::Lost, pa_strerror(pa_context_errno(self.context_)));
        break;
    default:
        break;
    }
}

void PulseStream::OnSuspended(pa_stream* Stream, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    self.Do(self.plan_.Suspend(pa_stream_is_suspended(Stream) == 1, Clock::now()));
    if (!self.source_.Idle())
        self.Want(Clock::now());
    self.Arm();
}

void PulseStream::OnMoved(pa_stream*, void* Self)
{
    static_cast<PulseStream*>(Self)->AskSinkRate();
}

void PulseStream::OnWrite(pa_stream*, std::size_t Bytes, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    const auto now = Clock::now();
    const Clock::time_point last = self.lastAsk_.exchange(now);
    self.askEvery_ = last == Clock::time_point{} ? Clock::duration{} : now - last;
    self.Do(self.plan_.Asked(now));
    self.Housekeeping();
    if (self.stream_)
        self.Write(Bytes);
    self.Arm();
}

void PulseStream::OnSinkInfo(pa_context*, const pa_sink_info* Info, int Last, void* Self)
{
    if (!Last && Info)
        static_cast<PulseStream*>(Self)->source_.SinkRate(int(Info->sample_spec.rate));
}
