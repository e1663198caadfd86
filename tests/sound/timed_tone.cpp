// Plays a marked tone on the default sink and says when, by the playback stream's own
// timing, its first sample was played: the check of record_sink's placing.
//
//   timed_tone [--start]
//
// Plays 300 ms of silence, 200 ms of 1000 Hz at 0.3 that starts at full level (a sharp
// mark), and 300 ms of silence. Prints "MARKED SPREAD_MS SINK_MS": the CLOCK_MONOTONIC
// time at which the mark's frame was played by the earliest of the readings, their
// spread, and the median sink latency that the server reported to the stream.
//
// A server that reads a stream in blocks (PipeWire's pulse service: one graph cycle, a
// quantum, at a time) moves its read index a block at once, and a reading made later in
// the cycle places the mark later: the earliest is the one made right at the cycle, and
// the spread is about a block. There the index counts a block read for the cycle to come,
// which the sink plays after the one it plays now, and the server reports no latency for
// either: the mark is heard two blocks after the earliest reading says.
//
// The stream's time (pa_stream_get_time, interpolated) is the sample the sink plays now:
// the server's read index of the stream less the sink's latency, carried forward on the
// monotonic clock. Read every 10 ms while the tone plays, each reading gives the mark's
// time as now + (mark - stream time).

#include "PulseClient.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

using pulse_client::MonotonicSeconds;
using pulse_client::RealtimeSeconds;

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, 48000, 2};
constexpr std::size_t kFrameBytes = 4;
constexpr std::int64_t kMarkFrame = 300 * 48;
constexpr std::int64_t kToneFrames = 200 * 48;
constexpr std::int64_t kTotalFrames = kMarkFrame + kToneFrames + 300 * 48;
constexpr double kAmplitude = 0.3;
constexpr double kHz = 1000;
// With --start: more than a stream is kept before it plays (300 ms with PULSE_LATENCY_MSEC=300).
constexpr std::int64_t kStartFrames = 600 * 48;

struct Player {
    std::int64_t written = 0; // frames
    std::vector<double> marks;
    std::vector<double> sinkMs;
    bool done = false;
    bool timingAsked = false;
    double asked = 0; // when the report on its way was asked for
    std::string failure;
};

std::int16_t Sample(std::int64_t frame)
{
    if (frame < kMarkFrame || frame >= kMarkFrame + kToneFrames)
        return 0;
    const double t = static_cast<double>(frame - kMarkFrame) / kSpec.rate;
    return static_cast<std::int16_t>(std::lround(32767 * kAmplitude * std::cos(2 * std::numbers::pi * kHz * t)));
}

void OnTiming(pa_stream* stream, int success, void* userdata);

// Asked for the server's timing right after each request, which follows the sink's cycle:
// the report is then as close to it as it can be.
void AskTiming(pa_stream* stream, Player& player)
{
    if (player.timingAsked)
        return;
    if (pa_operation* asked = pa_stream_update_timing_info(stream, OnTiming, &player)) {
        pa_operation_unref(asked);
        player.timingAsked = true;
        player.asked = MonotonicSeconds();
    }
}

void OnWritable(pa_stream* stream, std::size_t bytes, void* userdata)
{
    auto& player = *static_cast<Player*>(userdata);
    AskTiming(stream, player);
    const auto frames = std::min<std::int64_t>(static_cast<std::int64_t>(bytes / kFrameBytes),
                                               kTotalFrames - player.written);
    if (frames <= 0)
        return;
    std::vector<std::int16_t> data(static_cast<std::size_t>(2 * frames));
    for (std::int64_t i = 0; i < frames; ++i)
        data[2 * i] = data[2 * i + 1] = Sample(player.written + i);
    pa_stream_write(stream, data.data(), data.size() * sizeof(std::int16_t), nullptr, 0, PA_SEEK_RELATIVE);
    player.written += frames;
}

// One report of the server: at its timestamp the sink played the frame at the stream's read
// index less what the sink holds.
void OnTiming(pa_stream* stream, int success, void* userdata)
{
    auto& player = *static_cast<Player*>(userdata);
    player.timingAsked = false;
    const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : nullptr;
    // A reply that took long is left out, as record_sink does.
    if (!timing || timing->read_index_corrupt || MonotonicSeconds() - player.asked > 0.004)
        return;
    const double reported = static_cast<double>(timing->timestamp.tv_sec) +
                            static_cast<double>(timing->timestamp.tv_usec) / 1e6 - RealtimeSeconds() +
                            MonotonicSeconds();
    const double frame = static_cast<double>(timing->read_index) / kFrameBytes -
                         static_cast<double>(timing->sink_usec) * kSpec.rate / 1e6;
    if (frame > kMarkFrame && frame < kMarkFrame + kToneFrames)
        player.marks.push_back(reported + static_cast<double>(kMarkFrame - frame) / kSpec.rate);
    player.sinkMs.push_back(static_cast<double>(timing->sink_usec) / 1000);
    player.done = frame >= kTotalFrames - 0.05 * kSpec.rate;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? std::nan("") : values[values.size() / 2];
}



// timed_tone --start: as the program starts a sweep, a stream made corked, and after a
// while uncorked and given a tone at once. Prints the CLOCK_MONOTONIC time of the uncork:
// when the tone starts, heard on the sink, is the sink's own start.
int StartOnly(pa_mainloop* Loop, pa_context* Context)
{
    pulse_client::Stream stream;
    double uncorkAt = 0, uncorked = 0, endAt = 0;
    std::int64_t written = 0;
    const double giveUp = MonotonicSeconds() + 10;
    while (MonotonicSeconds() < giveUp) {
        // Woken every 2 ms at least: the uncork is timed.
        if (pa_mainloop_prepare(Loop, 2 * 1000) < 0 || pa_mainloop_poll(Loop) < 0 || pa_mainloop_dispatch(Loop) < 0)
            break;
        const pa_context_state_t state = pa_context_get_state(Context);
        if (!PA_CONTEXT_IS_GOOD(state) || (stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream.get())))) {
            std::fprintf(stderr, "timed_tone: %s\n", pa_strerror(pa_context_errno(Context)));
            return 1;
        }
        if (state == PA_CONTEXT_READY && !stream) {
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
            stream.reset(pa_stream_new(Context, "timed_tone", &spec, nullptr));
            pa_buffer_attr attr{};
            attr.maxlength = attr.fragsize = static_cast<std::uint32_t>(-1);
            attr.tlength = 80 * 48 * 4;
            attr.prebuf = attr.minreq = 20 * 48 * 4;
            pa_stream_connect_playback(stream.get(), nullptr, &attr,
                                       pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED), nullptr,
                                       nullptr);
        }
        if (!stream || pa_stream_get_state(stream.get()) != PA_STREAM_READY)
            continue;
        if (!uncorkAt)
            uncorkAt = MonotonicSeconds() + 0.3;
        if (!uncorked && MonotonicSeconds() >= uncorkAt) {
            pa_operation_unref(pa_stream_cork(stream.get(), 0, nullptr, nullptr));
            uncorked = MonotonicSeconds();
            endAt = uncorked + 0.8;
        }
        if (uncorked) {
            const std::size_t room = pa_stream_writable_size(stream.get()) / sizeof(float);
            std::vector<float> samples(std::min<std::size_t>(room, std::size_t(std::max<std::int64_t>(0, kStartFrames - written))));
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = float(kAmplitude * std::cos(2 * std::numbers::pi * kHz * double(written + std::int64_t(i)) / 48000));
            if (!samples.empty())
                pa_stream_write(stream.get(), samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
            written += std::int64_t(samples.size());
            if (MonotonicSeconds() >= endAt) {
                std::printf("%.6f\n", uncorked);
                return 0;
            }
        }
    }
    std::fprintf(stderr, "timed_tone: the stream did not start\n");
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    const pulse_client::Mainloop loop(pa_mainloop_new());
    const pulse_client::Context context(pa_context_new(pa_mainloop_get_api(loop.get()), "timed_tone"));
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        std::fprintf(stderr, "timed_tone: no sound server\n");
        return 1;
    }
    if (argc > 1 && std::string(argv[1]) == "--start")
        return StartOnly(loop.get(), context.get());
    Player player;
    pulse_client::Stream stream;
    const double giveUp = MonotonicSeconds() + 10;
    // Woken every 10 ms at least, to read the stream's time while the tone plays.
    while (!player.done && MonotonicSeconds() < giveUp) {
        if (pa_mainloop_prepare(loop.get(), 10 * 1000) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
            pa_mainloop_dispatch(loop.get()) < 0)
            break;
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (!PA_CONTEXT_IS_GOOD(state) || (stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream.get())))) {
            player.failure = pa_strerror(pa_context_errno(context.get()));
            break;
        }
        if (state == PA_CONTEXT_READY && !stream) {
            stream.reset(pa_stream_new(context.get(), "timed_tone", &kSpec, nullptr));
            pa_stream_set_write_callback(stream.get(), OnWritable, &player);
            pa_buffer_attr attr{};
            attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
            attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &kSpec));
            const auto flags = PA_STREAM_ADJUST_LATENCY;
            pa_stream_connect_playback(stream.get(), nullptr, &attr, flags, nullptr, nullptr);
        }
        if (stream && pa_stream_get_state(stream.get()) == PA_STREAM_READY)
            AskTiming(stream.get(), player);
    }
    if (!player.failure.empty() || player.marks.empty()) {
        std::fprintf(stderr, "timed_tone: %s\n",
                     player.failure.empty() ? "the stream's timing never reached the mark" : player.failure.c_str());
        return 1;
    }
    const auto [low, high] = std::minmax_element(player.marks.begin(), player.marks.end());
    std::printf("%.6f %.3f %.3f\n", *low, 1000 * (*high - *low), Median(player.sinkMs));
    return 0;
}
