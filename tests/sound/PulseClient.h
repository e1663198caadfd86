/*
 * Ties the lifetime of libpulse objects and files to scopes through unique_ptr, and reads the
 * system clocks as seconds. Declare the Mainloop first, then the Context, then the Stream: locals
 * are destroyed in reverse, and each needs the one before it while it ends.
 */
#pragma once

// What the sound tests' own libpulse clients share: owners for libpulse's objects, and the
// monotonic clock on which they tell the time.

#include <pulse/pulseaudio.h>

#include <cstdio>
#include <ctime>
#include <memory>

namespace pulse_client {

inline double MonotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Follows the wall clock, which can be set back or forward, so differences suit MonotonicSeconds
// better.
inline double RealtimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct MainloopFreer {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
using Mainloop = std::unique_ptr<pa_mainloop, MainloopFreer>;

struct ContextEnder {
    void operator()(pa_context* context) const
    {
        // Unref gives up just this reference; disconnecting first ends the connection even if
        // another is still held.
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
using Context = std::unique_ptr<pa_context, ContextEnder>;

struct StreamEnder {
    void operator()(pa_stream* stream) const
    {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
using Stream = std::unique_ptr<pa_stream, StreamEnder>;

} // namespace pulse_client
