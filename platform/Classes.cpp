#include "Classes.h"

#include "ClassesInternal.h"
#include "ClassesTestSeam.h"
#include "ProcessEnding.h"
#include "WindowsInternal.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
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

TComponent::~TComponent() = default;

void TComponent::DestroyComponents()
{
    while (!components_.empty())
        components_.pop_back();
}

namespace {

using namespace std::chrono_literals;

// One call of Synchronize: its thread waits on it until the UI thread has run the method,
// or until the thread's wait is ended.
struct Handoff {
    Handoff(const std::function<void()>& Method, const TThread& Thread) : method(Method), thread(Thread) {}
    const std::function<void()>& method;
    const TThread& thread;
    std::optional<HeardTone> tone; // the tone its thread played since its last hand-off
    bool done = false;
    std::exception_ptr error;
};

// The UI thread's inbox of hand-offs, opened by the first Start. Workers wake the UI thread
// through its eventfd; the hand-offs themselves pass under handoffsMutex. The timer wakes it
// when a change waits for a tone that no hand-off comes to show.
struct Inbox {
    explicit Inbox(int Fd) : wake(Fd), notifier(Fd, QSocketNotifier::Read)
    {
        heard.setSingleShot(true);
        heard.setTimerType(Qt::PreciseTimer);
    }
    ~Inbox() { close(wake); }
    const int wake;
    QSocketNotifier notifier;
    QTimer heard;
};

// A change that waits until its tone is heard.
struct ShownLater {
    HeardTone tone;
    std::function<void()> change;
};

// A worker hands over a tone's display change as it queues a later tone, which is as an
// earlier tone ends: a change is shown at that wake-up if its tone ends this soon, and the
// timer waits this long past a tone's end for that wake-up.
constexpr auto ShownEarly = 2ms;
constexpr auto ShownLate = 2ms;

std::mutex handoffsMutex;
std::condition_variable settled;
std::deque<Handoff*> waiting;      // each waits in its Synchronize until done or its wait ends
std::vector<std::string> failures; // what ended threads with an error, to be said
// Opened and released on the UI thread while no thread runs; the threads write to its
// eventfd.
std::unique_ptr<Inbox> inbox;
// The UI thread's own: the changes that wait for their tones, in order, and the tone of the
// hand-off that runs.
std::deque<ShownLater> shownLater;
const HeardTone* runningAhead = nullptr;

// Shows the changes whose tones are heard by now.
void ShowHeard()
{
    const auto soon = std::chrono::steady_clock::now() + ShownEarly;
    while (!shownLater.empty() && shownLater.front().tone.HeardAt() <= soon) {
        const std::function<void()> change = std::move(shownLater.front().change);
        shownLater.pop_front();
        change();
    }
}

void WakeWhenHeard()
{
    if (shownLater.empty()) {
        inbox->heard.stop();
        return;
    }
    const auto due = shownLater.front().tone.HeardAt() + ShownLate - std::chrono::steady_clock::now();
    inbox->heard.start(int(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due).count())));
}

// Says on the UI thread, which owns standard error, what ended threads with an error.
void SayFailures()
{
    std::vector<std::string> said;
    {
        std::lock_guard lock(handoffsMutex);
        said.swap(failures);
    }
    for (const std::string& what : said)
        std::fprintf(stderr, "%s: a thread ended with an error: %s\n", ProgramName().c_str(), what.c_str());
}

// Shows what is heard by now and serves every hand-off that waits, however many wake-ups
// they took together. A hand-off that follows a tone runs ahead of it: the worker goes on to
// queue the next tones, and its display changes wait for their tone. One that follows no
// tone (the end of a sweep) runs once the display before it is shown.
void RunHandoffs()
{
    std::uint64_t count;
    [[maybe_unused]] const auto taken = read(inbox->wake, &count, sizeof count);
    SayFailures();
    ShowHeard();
    std::unique_lock lock(handoffsMutex);
    while (!waiting.empty() && (waiting.front()->tone || shownLater.empty())) {
        Handoff* handoff = waiting.front();
        waiting.pop_front();
        lock.unlock();
        runningAhead = handoff->tone ? &*handoff->tone : nullptr;
        try {
            handoff->method();
        } catch (...) {
            handoff->error = std::current_exception();
        }
        runningAhead = nullptr;
        lock.lock();
        handoff->done = true;
        // Woken after the lock is let go, the worker does not wait for it a second time.
        lock.unlock();
        settled.notify_all();
        lock.lock();
    }
    lock.unlock();
    WakeWhenHeard();
}

EThread CannotCreate(const std::string& Reason)
{
    return EThread("Fehler beim Erzeugen des Thread: " + Reason);
}

void OpenInbox()
{
    if (inbox)
        return;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw CannotCreate(std::system_category().message(errno));
    inbox = std::make_unique<Inbox>(fd);
    QObject::connect(&inbox->notifier, &QSocketNotifier::activated, RunHandoffs);
    QObject::connect(&inbox->heard, &QTimer::timeout, RunHandoffs);
}

} // namespace

bool OnUiThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// The threads not yet released, touched on the UI thread only but for an exit. Should the
// process exit without ReleaseAll (the toolkit's exit on a lost display, a library's
// exit()), they are ended here as ReleaseAll ends them, so that the exit cannot hang on a
// parked thread.
struct ThreadList {
    std::vector<std::unique_ptr<TThread>> all;
    ~ThreadList() { TThread::EndAll(); }
};

namespace {
ThreadList threads;
} // namespace

void ShowWhenHeard(std::function<void()> Change)
{
    if (!runningAhead) {
        // The program shows something else now; a hand-off that waited for the changes
        // dropped runs at the loop's next turn.
        if (!shownLater.empty() && inbox)
            inbox->heard.start(0);
        shownLater.clear();
        Change();
        return;
    }
    if (shownLater.empty() && runningAhead->HeardAt() <= std::chrono::steady_clock::now() + ShownEarly) {
        Change();
        return;
    }
    shownLater.push_back({*runningAhead, std::move(Change)});
}

std::size_t TestSeam::WaitingHandoffs()
{
    std::lock_guard lock(handoffsMutex);
    return waiting.size();
}

TThread::~TThread() { Join(); }

void TThread::EndWait()
{
    std::lock_guard lock(handoffsMutex);
    waitEnded_ = true;
    std::erase_if(waiting, [this](const Handoff* handoff) { return &handoff->thread == this; });
    settled.notify_all();
}

void TThread::Join()
{
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // the process exits on this very thread
    else
        thread_.join();
}

void TThread::Start(std::unique_ptr<TThread> Thread)
{
    OpenInbox();
    std::erase_if(threads.all, [](const auto& thread) { return thread->Finished(); });
    threads.all.reserve(threads.all.size() + 1); // a running thread must not fail to find its place
    TThread* thread = Thread.get();
    try {
        thread->thread_ = std::thread(&TThread::Run, thread);
    } catch (const std::system_error& error) {
        throw CannotCreate(error.code().message());
    }
    threads.all.push_back(std::move(Thread));
}

void TThread::Run()
{
    try {
        Execute();
    } catch (const EAbort&) {
        // ended by request, silently
    } catch (const std::exception& error) {
        EndedByError(error.what());
    } catch (...) {
        EndedByError("unknown error");
    }
    finished_ = true;
}

void TThread::EndedByError(const std::string& What)
{
    std::lock_guard lock(handoffsMutex);
    failures.push_back(What);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(inbox->wake, &one, sizeof one);
}

void TThread::Synchronize(const std::function<void()>& Method)
{
    if (OnUiThread()) {
        Method();
        return;
    }
    Handoff handoff(Method, *this);
    handoff.tone = TakeLastTone();
    std::unique_lock lock(handoffsMutex);
    if (waitEnded_)
        throw EAbort("the thread is ending");
    waiting.push_back(&handoff);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(inbox->wake, &one, sizeof one);
    settled.wait(lock, [&] { return handoff.done || waitEnded_; });
    if (!handoff.done)
        throw EAbort("the thread is ending");
    if (handoff.error)
        std::rethrow_exception(handoff.error);
}

void TThread::EndAll()
{
    // Every wait ends before any thread is joined, and all are joined before any is
    // destroyed: a thread may still be running in its object.
    for (const auto& thread : threads.all)
        thread->EndWait();
    for (const auto& thread : threads.all)
        thread->Join();
    threads.all.clear();
}

void TThread::ReleaseAll()
{
    EndAll();
    SayFailures();
    shownLater.clear(); // the controls go next
    inbox.reset();
}
