#include "PulseStream.h"

#include "ProcessEnding.h"

#include <pulse/pulseaudio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <utility>
#include <sys/time.h>

namespace {

using namespace std::chrono_literals;

// What the server may keep of the stream, and how much it asks for at a time. The tones
// are queued ahead of its requests, so it keeps little. A tone's worth a request: PipeWire
// wakes the stream as often as it asks, and smaller requests cost it more.
constexpr int TargetMs = 80;
constexpr int RequestMs = 20;
// How long after a start the server's timing is asked for at every write.
constexpr auto StartingFor = std::chrono::milliseconds(250);
// The name libpulse takes for the server's default sink.
constexpr const char* DefaultSink = "@DEFAULT_SINK@";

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

// The moment of a time of day that the server gave, on the steady clock.
StreamPlan::Time SteadyTimeOf(const timeval& At)
{
    timeval now{};
    pa_gettimeofday(&now);
    const auto ago = std::chrono::microseconds(pa_timeval_diff(&now, &At));
    return StreamPlan::Clock::now() - (pa_timeval_cmp(&now, &At) >= 0 ? ago : -ago);
}

} // namespace

PulseStream::PulseStream(Source& From, int Rate) : source_(From), rate_(Rate), plan_(Rate) {}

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
        if (plan_.Wanted(source_.Queued(), Clock::now()) != Chore::Connect)
            return; // a thread that could not be made is asked for again after a pause
        if (!StartLoop())
            return;
        Locked lock(loop_);
        Do(Chore::Connect);
        Arm();
        return;
    }
    Locked lock(loop_);
    Want();
}

void PulseStream::Want()
{
    Do(plan_.Wanted(source_.Queued(), Clock::now()));
    WriteWhatFits();
    Arm();
}

bool PulseStream::CutBack(std::size_t Frames)
{
    std::lock_guard life(lifeMutex_);
    if (ended_ || !loop_)
        return false;
    Locked lock(loop_);
    const StreamPlan::Write cut = plan_.CutBack(Frames);
    if (!stream_ || cut == StreamPlan::Write{})
        return false;
    Send(cut);
    return true;
}

void PulseStream::FadeOut()
{
    std::lock_guard life(lifeMutex_);
    if (ended_ || !loop_)
        return;
    Locked lock(loop_);
    if (stream_ && plan_.Current() == State::Flowing)
        Send(plan_.FadeOut());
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
        StartsAfresh();
        pa_operation_unref(pa_stream_cork(stream_, 0, nullptr, nullptr));
        break;
    case Chore::Cork:
        pa_operation_unref(pa_stream_cork(stream_, 1, nullptr, nullptr));
        pa_operation_unref(pa_stream_flush(stream_, nullptr, nullptr));
        break;
    case Chore::Flush:
        pa_operation_unref(pa_stream_flush(stream_, nullptr, nullptr));
        StartsAfresh();
        if (plan_.Starved())
            source_.Starved();
        break;
    case Chore::Disconnect:
    case Chore::Reconnect:
        DropContext();
        break;
    }
    lead_ = plan_.Lead();
    readAhead_ = plan_.ReadAhead();
    Report();
}

void PulseStream::StartsAfresh()
{
    // Until the server says, the next frame written is heard once what the sink holds is.
    source_.Heard(Clock::now() + sinkLatency_, 0, true, 0);
    readAt_ = -1;
    readMoves_ = 0;
    startedAt_ = Clock::now();
}

void PulseStream::Connect()
{
    DropContext();
    errno = 0;
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, ProgramName().c_str());
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, ProgramName().c_str());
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
    lastAsk_ = 0;
    readStep_ = 0;
    lastReadIndex_ = -1;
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
    pa_stream_set_latency_update_callback(stream_, OnTiming, this);
    pa_stream_set_underflow_callback(stream_, OnUnderflow, this);
    // Corked until tones are wanted, so that an idle stream lets the sink suspend. The
    // server says now and then which sample it plays: the display waits for it.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE);
    // Once the sink that PULSE_SINK names was found missing, the server's default plays.
    const char* sink = missingSink_.empty() ? nullptr : DefaultSink;
    if (pa_stream_connect_playback(stream_, sink, &buffer, flags, nullptr, nullptr) < 0)
        LoseLater(State::Lost, pa_strerror(pa_context_errno(context_)));
}

void PulseStream::WriteWhatFits()
{
    // The server asked for more than it was given, before these tones came.
    if (!stream_ || plan_.Current() != State::Flowing)
        return;
    if (const std::size_t room = pa_stream_writable_size(stream_); room > 0 && room != std::size_t(-1))
        Write(room / sizeof(float), false);
}

void PulseStream::Write(std::size_t Frames, bool Answers)
{
    const auto now = Clock::now();
    const std::size_t queued = source_.Queued();
    const StreamPlan::Time tailHeard = plan_.TailFrames() ? source_.NextHeardAt() : now;
    const StreamPlan::Write what = plan_.ToWrite(Frames, queued, tailHeard, now);
    if (what == StreamPlan::Write{})
        return;
    Send(what);
    if (Answers)
        plan_.Answered(queued - what.tones);
    lead_ = plan_.Lead();
    readAhead_ = plan_.ReadAhead();
}

void PulseStream::Send(const StreamPlan::Write& What)
{
    if (What.keep) {
        source_.Rest(What.keep);
        source_.FellBehind();
    }
    samples_.resize(What.tones + What.tail);
    const std::span<float> out(samples_);
    source_.Render(out.first(What.tones), out.subspan(What.tones));
    if (!samples_.empty())
        pa_stream_write(stream_, samples_.data(), BytesOf(samples_.size()), nullptr,
                        -std::int64_t(BytesOf(What.overwrite)), PA_SEEK_RELATIVE);
    plan_.Wrote(What, Clock::now());
    // libpulse asks for the server's timing less and less often: right after a start, when
    // the first tones' display waits for it, it is asked at every write.
    if (Clock::now() - startedAt_ < StartingFor)
        if (pa_operation* asked = pa_stream_update_timing_info(stream_, nullptr, nullptr))
            pa_operation_unref(asked);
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
    AtNextTurn();
    losePending_ = true;
}

void PulseStream::ReopenLater()
{
    // libpulse still uses the stream that failed: it is let go at the loop's next turn.
    AtNextTurn();
    reopenPending_ = true;
}

void PulseStream::AtNextTurn()
{
    if (losePending_ || reopenPending_)
        return; // on its way already
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->defer_new(
        api,
        [](pa_mainloop_api* api, pa_defer_event* event, void* self) {
            api->defer_free(event);
            static_cast<PulseStream*>(self)->NextTurn();
        },
        this);
}

void PulseStream::NextTurn()
{
    const bool reopen = std::exchange(reopenPending_, false);
    if (losePending_) {
        Lose(loseAs_, reason_);
    } else if (reopen && context_) {
        DropStream();
        OpenStream();
    }
    Arm();
}

void PulseStream::DropStream()
{
    if (!stream_)
        return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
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
    const std::optional<Time> due = plan_.HousekeepingDue();
    if (!due)
        return;
    // Setting the timer wakes the stream's thread. A caller on another thread leaves a timer
    // that is due no later as it is: housekeeping that comes early only sets it again.
    if (timer_ && armedFor_ <= *due && !pa_threaded_mainloop_in_thread(loop_))
        return;
    armedFor_ = *due;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(*due - Clock::now());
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
            stream.armedFor_ = Time::max(); // a timer that went off is unset
            stream.Housekeeping();
            stream.WriteWhatFits();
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
    case PA_STREAM_READY: {
        self.reason_.clear();
        // PipeWire plays on its default sink where the one PULSE_SINK names is not there,
        // and says nothing of it.
        if (const char* named = std::getenv("PULSE_SINK"); named && *named && self.missingSink_.empty()) {
            const char* device = pa_stream_get_device_name(Stream);
            if (device && std::strcmp(device, named) != 0) {
                self.missingSink_ = named;
                self.source_.SinkMissing(named);
            }
        }
        const pa_buffer_attr* buffer = pa_stream_get_buffer_attr(Stream);
        self.plan_.Ready(pa_stream_is_suspended(Stream) == 1, buffer ? buffer->tlength / sizeof(float) : 0,
                         Clock::now());
        self.lead_ = self.plan_.Lead();
        self.Report();
        self.AskSinkRate();
        self.Want();
        break;
    }
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
        const int error = pa_context_errno(self.context_);
        // The sink that PULSE_SINK names is not there: PipeWire plays on its default sink
        // then, and so does this stream, made again at once on the same connection.
        if (const char* named = std::getenv("PULSE_SINK");
            error == PA_ERR_NOENTITY && named && *named && self.missingSink_.empty()) {
            self.missingSink_ = named;
            self.source_.SinkMissing(named);
            self.ReopenLater();
            break;
        }
        self.LoseLater(State::Lost, pa_strerror(error));
        break;
    }
    default:
        break;
    }
}

void PulseStream::OnSuspended(pa_stream* Stream, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    const Time now = Clock::now();
    self.Do(pa_stream_is_suspended(Stream) == 1 ? self.plan_.SinkSuspended(now) : self.plan_.SinkResumed(now));
    self.Want();
}

void PulseStream::OnMoved(pa_stream*, void* Self)
{
    static_cast<PulseStream*>(Self)->AskSinkRate();
}

void PulseStream::OnWrite(pa_stream*, std::size_t Bytes, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    self.lastAsk_ = Bytes / sizeof(float);
    self.Do(self.plan_.Asked(Clock::now()));
    self.Housekeeping();
    if (self.stream_ && self.plan_.Current() == State::Flowing)
        self.Write(Bytes / sizeof(float), true);
    self.Arm();
}

void PulseStream::OnTiming(pa_stream* Stream, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    const pa_timing_info* timing = pa_stream_get_timing_info(Stream);
    if (!timing || timing->read_index_corrupt || timing->write_index_corrupt)
        return;
    // At the server's moment of the figures, the sink had read up to read_index and plays
    // what it read sink_usec later; since then, the write index moved on with every write.
    // PipeWire's pulse service says nothing of its sink: it reads a stream a graph cycle at
    // a time and moves the read index a cycle at once. As measured on its null sink at
    // cycles of 512 to 4096 frames, a frame read is heard a cycle later and a request of
    // the stream's after that, or a second cycle where that is shorter.
    const bool inBlocks = timing->sink_usec == 0;
    const std::size_t block = inBlocks ? self.ReadStep(timing->read_index) : 0;
    const double latency = inBlocks ? 2.0 * double(block) : double(timing->sink_usec) * self.rate_ / 1e6;
    self.sinkLatency_ = std::chrono::nanoseconds(std::int64_t(latency * 1e9 / self.rate_));
    self.plan_.SinkLatency(self.sinkLatency_);
    if (self.plan_.Current() != State::Flowing)
        return;
    // After a start, such a server says it plays before it reads anything, and pauses after
    // the first cycle it reads (its graph takes the stream in): it plays once its read index
    // has moved twice.
    if (self.readAt_ >= 0 && timing->read_index > self.readAt_)
        ++self.readMoves_;
    self.readAt_ = timing->read_index;
    const bool plays = timing->playing != 0 && (!inBlocks || self.readMoves_ >= 2);
    // What the server has read plays out through the sink either way; a server that waits
    // stands at its read index once that is heard.
    const double unread = double(timing->write_index - timing->read_index) / sizeof(float);
    const double behind = unread - double(self.plan_.TailFrames());
    const Time at = SteadyTimeOf(timing->timestamp);
    if (plays)
        self.source_.Heard(at, behind + latency, true, block);
    else
        self.source_.Heard(at + self.sinkLatency_, behind, false, block);
}

std::size_t PulseStream::ReadStep(std::int64_t ReadIndex)
{
    // The read index moves in whole cycles: the cycle is the greatest common divisor of its
    // moves, and never more than a request.
    const std::int64_t frames = ReadIndex / std::int64_t(sizeof(float));
    if (lastReadIndex_ >= 0 && frames > lastReadIndex_)
        readStep_ = std::gcd(readStep_, std::size_t(frames - lastReadIndex_));
    lastReadIndex_ = frames;
    return readStep_ ? std::min(readStep_, lastAsk_ ? lastAsk_ : readStep_) : lastAsk_;
}

std::size_t PulseStream::FramesOf(int Ms) const
{
    return std::size_t(rate_) * std::size_t(Ms) / 1000;
}

void PulseStream::OnUnderflow(pa_stream*, void* Self)
{
    auto& self = *static_cast<PulseStream*>(Self);
    // Told just after a start or a flush, it is of what ran out before: a program that was
    // stopped and goes on again flushes as it finds the server ran dry meanwhile.
    if (self.plan_.Current() == State::Flowing && self.source_.Queued() &&
        Clock::now() - self.startedAt_ > StreamPlan::StallLimit)
        self.source_.FellBehind();
}

void PulseStream::OnSinkInfo(pa_context*, const pa_sink_info* Info, int Last, void* Self)
{
    if (!Last && Info)
        static_cast<PulseStream*>(Self)->source_.SinkRate(int(Info->sample_spec.rate));
}
