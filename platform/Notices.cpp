#include "Notices.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// A handful of lines is all the sound path ever has at a time.
constexpr std::size_t QueueLimit = 16;
// The writer's stack: small, so that it starts where memory is short (ulimit -v), when a
// line about it is due.
constexpr std::size_t WriterStack = 64 * 1024;
// How long the program's end waits for what is queued to be written.
constexpr auto FlushLimit = 100ms;

// Shared by the writer and the program: the writer keeps it alive, so that a writer still
// blocked in write() at the process's end finds it there.
struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool writing = false;
};

void WriteAll(const std::string& Text)
{
    for (std::size_t at = 0; at < Text.size();) {
        const ssize_t wrote = write(STDERR_FILENO, Text.data() + at, Text.size() - at);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return; // gone (EPIPE) or broken: the line is lost
        at += std::size_t(wrote);
    }
}

void* Write(void* Shared)
{
    const std::shared_ptr<Queue> queue =
        *std::unique_ptr<std::shared_ptr<Queue>>(static_cast<std::shared_ptr<Queue>*>(Shared));
    // A reader that went away fails the write with EPIPE instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock lock(queue->mutex);
    for (;;) {
        queue->changed.wait(lock, [&] { return !queue->lines.empty(); });
        std::string line = std::move(queue->lines.front()) + "\n";
        queue->lines.pop_front();
        queue->writing = true;
        lock.unlock();
        WriteAll(line);
        lock.lock();
        queue->writing = false;
        queue->changed.notify_all();
    }
}

// The writer, started with the first line; the program's end waits for it a bounded time
// and never joins it.
class Writer {
public:
    void Queue(std::string Line)
    {
        std::lock_guard lock(lines_->mutex);
        if (!started_ && !Start())
            return; // no thread to be had: the line is lost
        if (lines_->lines.size() < QueueLimit)
            lines_->lines.push_back(std::move(Line));
        lines_->changed.notify_all();
    }

    ~Writer()
    {
        std::unique_lock lock(lines_->mutex);
        lines_->changed.wait_for(lock, FlushLimit, [&] { return lines_->lines.empty() && !lines_->writing; });
    }

private:
    bool Start()
    {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0)
            return false;
        pthread_attr_setstacksize(&attributes, WriterStack);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        auto shared = std::make_unique<std::shared_ptr<::Queue>>(lines_);
        pthread_t thread;
        started_ = pthread_create(&thread, &attributes, Write, shared.get()) == 0;
        pthread_attr_destroy(&attributes);
        if (started_)
            static_cast<void>(shared.release()); // the writer's now
        return started_;
    }

    std::shared_ptr<::Queue> lines_ = std::make_shared<::Queue>();
    bool started_ = false; // under the queue's lock
};

Writer& TheWriter()
{
    static Writer writer;
    return writer;
}

} // namespace

void Notify(std::string Line)
{
    TheWriter().Queue(std::move(Line));
}

void PrepareNotices()
{
    TheWriter();
}
