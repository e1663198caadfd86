#include "Classes.h"

#include "Internal.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// One call of Synchronize: the worker waits on it until the UI thread has run the method,
// or until the application abandons it.
struct Handoff {
    explicit Handoff(const std::function<void()>& Method) : method(Method) {}
    const std::function<void()>& method;
    bool done = false;
    std::exception_ptr error;
};

// The UI thread's inbox of hand-offs, opened by the first Start. Workers wake the UI thread
// through an eventfd, so that nothing but this mutex passes between the threads.
struct Inbox {
    explicit Inbox(int Fd) : wake(Fd), notifier(Fd, QSocketNotifier::Read) {}
    ~Inbox() { close(wake); }
    const int wake;
    QSocketNotifier notifier;
};

std::mutex handoffsMutex;
std::condition_variable settled;
std::deque<Handoff*> waiting; // each waits in its Synchronize until done or abandoned
bool abandoning = false;      // by ReleaseAll: every wait ends, and no new one begins
std::unique_ptr<Inbox> inbox; // touched on the UI thread only, while no worker runs

// Serves every hand-off that waits, however many wake-ups they took together.
void RunHandoffs()
{
    std::uint64_t count;
    [[maybe_unused]] const auto taken = read(inbox->wake, &count, sizeof count);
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

void OpenInbox()
{
    if (inbox)
        return;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw EThread("Fehler beim Erzeugen des Thread: " + std::system_category().message(errno));
    inbox = std::make_unique<Inbox>(fd);
    QObject::connect(&inbox->notifier, &QSocketNotifier::activated, RunHandoffs);
}

bool OnUiThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Touched on the UI thread only.
std::vector<std::unique_ptr<TThread>> threads;

} // namespace

std::size_t WaitingHandoffs()
{
    std::lock_guard lock(handoffsMutex);
    return waiting.size();
}

TThread::~TThread()
{
    if (thread_.joinable())
        thread_.join();
}

void TThread::Start(std::unique_ptr<TThread> Thread)
{
    OpenInbox();
    std::erase_if(threads, [](const auto& thread) { return thread->Finished(); });
    threads.reserve(threads.size() + 1); // a running thread must not fail to find its place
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
    if (OnUiThread()) {
        Method();
        return;
    }
    Handoff handoff(Method);
    std::unique_lock lock(handoffsMutex);
    if (abandoning)
        throw EAbort("the application is ending");
    waiting.push_back(&handoff);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(inbox->wake, &one, sizeof one);
    settled.wait(lock, [&] { return handoff.done || abandoning; });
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
        waiting.clear();
        settled.notify_all();
    }
    // Joined before any is destroyed: a thread may still be running in its object.
    for (const auto& thread : threads)
        thread->thread_.join();
    threads.clear();
    inbox.reset();
    std::lock_guard lock(handoffsMutex);
    abandoning = false;
}
