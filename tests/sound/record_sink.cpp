// Records a sound server's source (a sink's monitor) and places what it reads in time by
// the server's own timing: when the sink played it.
//
//   record_sink SOURCE OUT.raw OUT.times
//
// OUT.raw gets the recording (s16le, 2 channels, 48000 Hz). OUT.times gets one line a
// report of the server, "FRAME SECONDS": a frame of OUT.raw and the CLOCK_MONOTONIC time at
// which the sink played it by that report (see below for which report to believe). It says
// "recording" on standard output once the server records for it, and stops at SIGTERM or
// SIGINT, or when the server goes away.
//
// What the server's figures mean for a monitor source. A sink hands each block it renders
// to its monitor at once; it plays that block later, by what it holds rendered and not yet
// played (its own latency). For the record stream the server reports the sink's latency as
// the monitor latency (PulseAudio; PipeWire's pulse service reports 0, its monitor holding
// the samples until its cycle plays them), what the source holds and what is on its way to
// the stream's queue as the source latency, and the queue's write and read indexes.
// libpulse makes of them the stream's time: the sample the sink plays now, which is the
// queue's write index plus the source's and the transport's share less the sink's. The
// stream's latency (pa_stream_get_latency) is that time less the time of the next sample
// to be read. So the first sample of a block just peeked was played "latency" ago: the
// block's time comes from the server's indexes and clocks, not from when the block reached
// us, and a recorder held up by a busy machine still places it right. With interpolated
// timing libpulse carries the server's last report forward on the monotonic clock between
// reports.
//
// A server that hands the stream its blocks at once (PipeWire's pulse service, a graph
// cycle or more at a time) moves the write index a block at a time while its clock runs
// on: a report made right after the block came places the block's samples a block early,
// one made just before the next places them right. So of the reports near a frame the
// latest placement is the right one; on PulseAudio they agree within 0.2 ms. PipeWire
// changes its quantum as streams come and go, and with it how much later a report places
// a frame: only reports near the frame, in the quantum that played it, place it. A reply
// that took long is left out: PipeWire's pulse service does not say when it made its
// report, and libpulse then takes the middle of the round trip. Checked against a
// playback stream's own timing (timed_tone) in test_sinks.py.

#include "PulseClient.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using pulse_client::File;
using pulse_client::MonotonicSeconds;
using pulse_client::RealtimeSeconds;

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, 48000, 2};
constexpr std::size_t kFrameBytes = 4;
// Blocks of 50 ms: asked for less, PipeWire runs the whole graph in shorter cycles, which
// would change the very sink that is measured.
constexpr std::uint32_t kBlockMs = 50;
constexpr int kAskEveryUs = 10 * 1000;
constexpr double kLongestReplyS = 0.004;

std::atomic<bool> stopRequested{false};

void RequestStop(int) { stopRequested = true; }

struct Recording {
    File raw;
    File times;
    bool timingAsked = false; // a report is on its way
    double lastAsked = 0;     // when it was asked for
    bool failed = false;
    std::string why;
};

void Fail(Recording& recording, std::string why)
{
    recording.failed = true;
    recording.why = std::move(why);
}

void AskTiming(pa_stream* stream, Recording& recording);

void OnRead(pa_stream* stream, std::size_t, void* userdata)
{
    auto& recording = *static_cast<Recording*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0) {
            Fail(recording, "cannot read the stream");
            return;
        }
        if (bytes == 0)
            return;
        if (data) {
            std::fwrite(data, 1, bytes, recording.raw.get());
        } else { // a hole in the stream: silence keeps the frames in step with time
            const std::vector<char> silence(bytes, 0);
            std::fwrite(silence.data(), 1, bytes, recording.raw.get());
        }
        pa_stream_drop(stream);
    }
    AskTiming(stream, recording);
}

// One report of the server: at its timestamp the sink played the frame at the queue's write
// index, moved on by what the source still holds and back by what the sink does.
void OnTiming(pa_stream* stream, int success, void* userdata)
{
    auto& recording = *static_cast<Recording*>(userdata);
    recording.timingAsked = false;
    const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (!timing || timing->write_index_corrupt)
        return;
    const double realNow = RealtimeSeconds(), monotonicNow = MonotonicSeconds();
    if (monotonicNow - recording.lastAsked > kLongestReplyS)
        return;
    const double reported = static_cast<double>(timing->timestamp.tv_sec) +
                            static_cast<double>(timing->timestamp.tv_usec) / 1e6 - realNow + monotonicNow;
    const double frame = static_cast<double>(timing->write_index) / kFrameBytes +
                         (static_cast<double>(timing->source_usec) - static_cast<double>(timing->sink_usec)) *
                             kSpec.rate / 1e6;
    std::fprintf(recording.times.get(), "%.2f %.6f\n", frame, reported);
}

void AskTiming(pa_stream* stream, Recording& recording)
{
    if (recording.timingAsked)
        return;
    if (pa_operation* asked = pa_stream_update_timing_info(stream, OnTiming, &recording)) {
        pa_operation_unref(asked);
        recording.timingAsked = true;
        recording.lastAsked = MonotonicSeconds();
    }
}

void OnStreamState(pa_stream* stream, void* userdata)
{
    auto& recording = *static_cast<Recording*>(userdata);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        std::printf("recording\n");
        std::fflush(stdout);
        break;
    case PA_STREAM_FAILED:
        Fail(recording, std::string("the stream failed: ") + pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        break;
    case PA_STREAM_TERMINATED:
        Fail(recording, "the stream was ended by the server");
        break;
    default:
        break;
    }
}

struct Setup {
    Recording* recording;
    const char* source;
    pulse_client::Stream* stream;
};

void OnContextState(pa_context* context, void* userdata)
{
    auto& setup = *static_cast<Setup*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        setup.stream->reset(pa_stream_new(context, "record_sink", &kSpec, nullptr));
        pa_stream* stream = setup.stream->get();
        if (!stream) {
            Fail(*setup.recording, "cannot make a record stream");
            return;
        }
        pa_stream_set_state_callback(stream, OnStreamState, setup.recording);
        pa_stream_set_read_callback(stream, OnRead, setup.recording);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kBlockMs * PA_USEC_PER_MSEC, &kSpec));
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, setup.source, &attr, flags) < 0)
            Fail(*setup.recording, std::string("cannot record: ") + pa_strerror(pa_context_errno(context)));
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        Fail(*setup.recording, std::string("the sound server: ") + pa_strerror(pa_context_errno(context)));
        break;
    default:
        break;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: record_sink SOURCE OUT.raw OUT.times\n");
        return 2;
    }
    Recording recording;
    recording.raw.reset(std::fopen(argv[2], "wb"));
    recording.times.reset(std::fopen(argv[3], "w"));
    if (!recording.raw || !recording.times) {
        std::fprintf(stderr, "record_sink: cannot write %s: %s\n", recording.raw ? argv[3] : argv[2],
                     std::strerror(errno));
        return 2;
    }
    struct sigaction stop{};
    stop.sa_handler = RequestStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    const pulse_client::Mainloop loop(pa_mainloop_new());
    const pulse_client::Context context(pa_context_new(pa_mainloop_get_api(loop.get()), "record_sink"));
    pulse_client::Stream stream;
    Setup setup{&recording, argv[1], &stream};
    pa_context_set_state_callback(context.get(), OnContextState, &setup);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        std::fprintf(stderr, "record_sink: no sound server: %s\n", pa_strerror(pa_context_errno(context.get())));
        return 1;
    }
    // The server is asked for its timing every 10 ms: each report is placed as of when the
    // server made it, and a report that comes late is simply less exact.
    while (!stopRequested && !recording.failed) {
        if (pa_mainloop_prepare(loop.get(), kAskEveryUs) < 0 || pa_mainloop_poll(loop.get()) < 0)
            break; // EINTR: a signal came; the loop's condition tells
        pa_mainloop_dispatch(loop.get());
        if (stream && pa_stream_get_state(stream.get()) == PA_STREAM_READY &&
            MonotonicSeconds() >= recording.lastAsked + kAskEveryUs / 1e6)
            AskTiming(stream.get(), recording);
    }
    stream.reset();
    std::fflush(recording.raw.get());
    std::fflush(recording.times.get());
    if (recording.failed && !stopRequested) {
        std::fprintf(stderr, "record_sink: %s\n", recording.why.c_str());
        return 1;
    }
    return 0;
}
