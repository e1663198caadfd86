#include "Classes.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <condition_variable>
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
    std::mutex mutex;
    std::condition_variable settled;
    bool done = false;
    bool abandoned = false;
    std::exception_ptr error;
};

std::mutex handoffsMutex;
std::vector<std::shared_ptr<Handoff>> waiting;
bool abandoning = false;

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
    auto handoff = std::make_shared<Handoff>();
    {
        std::lock_guard lock(handoffsMutex);
        if (abandoning)
            throw EAbort("the application is ending");
        waiting.push_back(handoff);
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [handoff, &Method] {
            std::unique_lock lock(handoff->mutex);
            if (handoff->abandoned)
                return; // the worker has gone on without it; Method may no longer exist
            lock.unlock();
            try {
                Method();
            } catch (...) {
                handoff->error = std::current_exception();
            }
            lock.lock();
            handoff->done = true;
            handoff->settled.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(handoff->mutex);
    handoff->settled.wait(lock, [&] { return handoff->done || handoff->abandoned; });
    const bool done = handoff->done;
    lock.unlock();
    {
        std::lock_guard listLock(handoffsMutex);
        std::erase(waiting, handoff);
    }
    if (!done)
        throw EAbort("the application is ending");
    if (handoff->error)
        std::rethrow_exception(handoff->error);
}

void TThread::ReleaseAll()
{
    {
        std::lock_guard lock(handoffsMutex);
        abandoning = true;
        for (const auto& handoff : waiting) {
            std::lock_guard handoffLock(handoff->mutex);
            handoff->abandoned = true;
            handoff->settled.notify_all();
        }
    }
    threads.clear(); // joins each
    std::lock_guard lock(handoffsMutex);
    abandoning = false;
}
