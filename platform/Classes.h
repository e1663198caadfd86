#pragma once
// Objects, components with owners, event types and threads.
#include "SysUtils.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Calls an event handler. An exception that escapes it is reported by the application,
// and the caller goes on.
void CallEvent(const TNotifyEvent& Event, TObject* Sender);

// Set by the application: reports an exception that escaped an event handler.
extern std::function<void(const std::exception_ptr&)> ApplicationHandleException;

// A component owns the components it makes and frees them with itself.
class TComponent : public TObject {
public:
    TComponent() = default;
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    std::string Name;

    // Creates a component owned by this one; its constructor is given this one as owner.
    template <class T, class... Args>
    T* Make(Args&&... args)
    {
        auto component = std::make_unique<T>(this, std::forward<Args>(args)...);
        T* result = component.get();
        components_.push_back(std::move(component));
        return result;
    }

protected:
    const std::vector<std::unique_ptr<TComponent>>& Components() const { return components_; }
    void DestroyComponents();

private:
    std::vector<std::unique_ptr<TComponent>> components_;
};

class EThread : public Exception {
public:
    using Exception::Exception;
};

// A thread that runs Execute on a thread of its own. Threads belong to the framework: an
// ended thread is released at the next Create, and all of them when the application ends
// or, should the process exit without that, at its exit. An exception other than EAbort
// that ends Execute is reported in one line on standard error.
class TThread : public TObject {
public:
    // Joins the thread. A thread is destroyed only once it has finished or its wait has
    // been ended (EndAll), so that nothing of it can still wait for the UI thread.
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Creates a thread that starts at once. Raises EThread if the system cannot create it.
    template <class T>
    static T* Create()
    {
        auto thread = std::make_unique<T>();
        T* result = thread.get();
        Start(std::move(thread));
        return result;
    }

    bool Finished() const { return finished_; }

    // Ends every thread: waits that are under way in Synchronize are abandoned with EAbort,
    // then all threads are joined and released. Called on the UI thread.
    static void ReleaseAll();

protected:
    TThread() = default;
    virtual void Execute() = 0;

    // Runs Method on the UI thread and returns once it has run there; an exception it
    // raises is raised again here. Raises EAbort instead if the thread is ended first.
    void Synchronize(const std::function<void()>& Method);

private:
    friend struct ThreadList;
    static void Start(std::unique_ptr<TThread> Thread);
    static void EndAll();
    void Run();
    static void EndedByError(const std::string& What);
    void EndWait();
    void Join();

    std::thread thread_;
    std::atomic<bool> finished_ = false;
    bool waitEnded_ = false; // its Synchronize returns at once with EAbort; under the hand-offs' lock
};
