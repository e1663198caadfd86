#include "Classes.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>

std::function<void(const std::exception_ptr&)> ApplicationHandleException;

void CallEvent(const TNotifyEvent& Event, TObject* Sender)
{
    if (!Event)
        return;
    try {
        Event(Sender);
    } catch (...) {
        if (ApplicationHandleException)
            ApplicationHandleException(std::current_exception());
    }
}

TComponent::TComponent(TComponent* /*Owner*/) {}

TComponent::~TComponent() = default;

void TComponent::DestroyComponents()
{
    while (!components_.empty())
        components_.pop_back();
}

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One call of Synchronize: the worker waits on it until the UI thread has run the method,
// or until the application abandons it.
struct Handoff {
    explicit Handoff(const std::function<void()>& Method) : method(Method) {}
    const std::function<void()>& method;
    bool done = false;
    bool abandoned = false;
    std::exception_ptr error;
};

// The UI thread's inbox of handoffs. Workers wake the UI thread through an eventfd, so that
// nothing but this mutex passes between the threads.
std::mutex handoffsMutex;
std::condition_variable settled;
std::deque<Handoff*> waiting; // each waits in its Synchronize until done or abandoned
bool abandoning = false;
FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
std::unique_ptr<QSocketNotifier> wakeNotifier; // lives on the UI thread

void RunHandoffs()
{
    std::uint64_t count;
    [[maybe_unused]] const auto taken = read(wake.get(), &count, sizeof count);
    std::unique_lock lock(handoffsMutex);
    while (!waiting.empty()) {
        Handoff* handoff = waiting.front();
        waiting.pop_front();
        lock.unlock();
        try {
            handoff->method();
        } catch (...) {
            handoff->error = std::current_exception();
        }
        lock.lock();
        handoff->done = true;
        settled.notify_all();
    }
}

// Touched on the UI thread only.
std::vector<std::unique_ptr<TThread>> threads;

} // namespace

TThread::~TThread()
{
    if (thread_.joinable())
        thread_.join();
}

void TThread::Start(std::unique_ptr<TThread> Thread)
{
    if (!wakeNotifier) {
        wakeNotifier = std::make_unique<QSocketNotifier>(wake.get(), QSocketNotifier::Read);
        QObject::connect(wakeNotifier.get(), &QSocketNotifier::activated, RunHandoffs);
    }
    std::erase_if(threads, [](const auto& thread) { return thread->Finished(); });
    TThread* thread = Thread.get();
    try {
        thread->thread_ = std::thread(&TThread::Run, thread);
    } catch (const std::system_error& error) {
        throw EThread("Fehler beim Erzeugen des Thread: " + error.code().message());
    }
    threads.push_back(std::move(Thread));
}

void TThread::Run()
{
    try {
        Execute();
    } catch (...) {
        // An error ends the thread without a message.
    }
    finished_ = true;
}

void TThread::Synchronize(const std::function<void()>& Method)
{
    Handoff handoff(Method);
    std::unique_lock lock(handoffsMutex);
    if (abandoning)
        throw EAbort("the application is ending");
    waiting.push_back(&handoff);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake.get(), &one, sizeof one);
    settled.wait(lock, [&] { return handoff.done || handoff.abandoned; });
    if (!handoff.done)
        throw EAbort("the application is ending");
    if (handoff.error)
        std::rethrow_exception(handoff.error);
}

void TThread::ReleaseAll()
{
    {
        std::lock_guard lock(handoffsMutex);
        abandoning = true;
        for (Handoff* handoff : waiting)
            handoff->abandoned = true;
        waiting.clear();
        settled.notify_all();
    }
    // Joined before any is destroyed: a thread may still be running in its object.
    for (const auto& thread : threads)
        thread->thread_.join();
    threads.clear();
    wakeNotifier.reset();
    std::lock_guard lock(handoffsMutex);
    abandoning = false;
}
