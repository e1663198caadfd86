#include "ProcessEnding.h"

#include "ControlsInternal.h"
#include "Windows.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Descriptors 0, 1 and 2 that the program was started without are opened on /dev/null, so
// that no message can land in whatever file or socket would take their number; and a write
// to a pipe whose reader went away fails with EPIPE instead of killing the program. A
// constructor of the first priority a program may use runs before every static initializer
// of ours, which all have the default, last priority; only the libraries' own come earlier,
// and they open nothing that stays.
[[gnu::constructor(101)]] void PrepareStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY); // the lowest free number: fd
    }
    std::signal(SIGPIPE, SIG_IGN);
}

std::string title = program_invocation_short_name; // what every line begins with, once named
std::string xDisplay; // the displays asked for, as the lines name them
std::string waylandDisplay;

// What the toolkit said while it looked for its platform plugin.
std::string missingPlugin; // asked for, but not there
std::string failedPlugin;  // there, but could not open its display

// The text in double quotes that follows Before in a message, or nothing.
std::string QuotedAfter(const char* Before, const QString& message)
{
    const QRegularExpression pattern(QString(Before) + " \"([^\"]*)\"");
    return pattern.match(message).captured(1).toStdString();
}

// The toolkit's failure to start, in one line that names what was asked for.
[[noreturn]] void CannotStart(const QString& fatal)
{
    if (!missingPlugin.empty()) {
        const QString available =
            QRegularExpression("Available platform plugins are: ([^.\\n]*)").match(fatal).captured(1);
        EndWithLine(1, "the platform plugin \"" + missingPlugin +
                           "\" cannot be loaded (available: " + available.toStdString() + ")");
    }
    if (failedPlugin.starts_with("wayland"))
        EndWithLine(1, "cannot open the Wayland display " + waylandDisplay + ": no Wayland compositor answers");
    if (failedPlugin.empty() || failedPlugin == "xcb")
        EndWithLine(1, xDisplay.empty() ? "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set"
                                        : "cannot open the display " + xDisplay + ": no X server answers");
    EndWithLine(1, "the platform plugin \"" + failedPlugin + "\" cannot open its display");
}

// Whether this is the display going away: said once, however many threads see it.
bool FirstToSeeTheDisplayLost()
{
    static std::atomic<bool> seen = false;
    return !seen.exchange(true);
}

void SayDisplayLost()
{
    const bool wayland = QGuiApplication::platformName().startsWith("wayland");
    std::fprintf(stderr, "%s: lost the display %s\n", title.c_str(), (wayland ? waylandDisplay : xDisplay).c_str());
}

// The display went away under the running program (its server ended, or the program was
// killed off it), and the toolkit says so before it calls exit: one line, the sound faded
// out, and an end before that exit would run any static teardown. Under Wayland two threads
// of the toolkit may see the loss at once: the second waits here for the first to end the
// process.
[[noreturn]] void DisplayLost()
{
    if (!FirstToSeeTheDisplayLost()) {
        for (;;)
            pause();
    }
    SayDisplayLost();
    EndSound();
    std::_Exit(1);
}

bool XConnectionBroken()
{
    if (!qGuiApp || QGuiApplication::platformName() != "xcb")
        return false; // the offscreen platform, too, answers as X11 without a connection
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    return connection && xcb_connection_has_error(connection);
}

std::atomic<bool> toolkitRunning = false;

// An exit the program did not make: the toolkit's when it loses its X display with its
// warnings switched off, or any library's. The sound device, made at the first tone after
// this was registered, has been ended before it runs, fading out what played. A lost
// display is named and ends the process as it does when the toolkit says so; any other
// exit goes on, and the static teardown that follows ends the waits it joins.
void OnExitFromElsewhere()
{
    if (!toolkitRunning || !XConnectionBroken())
        return;
    if (FirstToSeeTheDisplayLost())
        SayDisplayLost();
    std::_Exit(1);
}

QtMessageHandler toolkitHandler = nullptr;
std::atomic<bool> toolkitStarted = false;
std::mutex heldMutex;
std::string held; // what the toolkit said while it started, to be said once it has

// Qt 6.11 warns each time the accessibility registry asks it for a method it does not
// implement (GetApplicationBusAddress), that is at every read by a screen reader: a line
// about the toolkit's own insides that no user can act on, and the reading works all the same.
bool UnansweredAccessibilityCall(const QMessageLogContext& context, const QString& message)
{
    return QByteArrayView(context.category) == "qt.accessibility.atspi" &&
           message.startsWith("AtSpiAdaptor::applicationInterface does not implement");
}

void ToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (UnansweredAccessibilityCall(context, message))
        return;
    if (!toolkitStarted) {
        if (type == QtFatalMsg)
            CannotStart(message);
        if (QByteArray(context.category).startsWith("qt.qpa")) {
            if (const std::string plugin = QuotedAfter("Could not find the Qt platform plugin", message); !plugin.empty())
                missingPlugin = plugin;
            if (const std::string plugin = QuotedAfter("Could not load the Qt platform plugin", message); !plugin.empty())
                failedPlugin = plugin;
            return; // said by CannotStart if it comes to that
        }
        // Held back: should the start fail, its one line is all there is to say.
        std::lock_guard lock(heldMutex);
        held += qFormatLogMessage(type, context, message).toStdString() + "\n";
        return;
    }
    if (message.contains("connection broke")) // X11's or Wayland's, before the toolkit's exit(1)
        DisplayLost();
    if (toolkitHandler)
        toolkitHandler(type, context, message);
}

// How long an ending signal may wait for the UI thread to take it up before the process
// ends by it without the UI thread: the UI thread may be busy in a handler ("Dead It" waits
// half a second) or hang, and the signal must end the process within half a second. Taken
// up, the ending takes 0.15 to 0.2 s.
constexpr auto TakeUpLimit = std::chrono::milliseconds(200);

int signalPipe[2] = {-1, -1}; // the handler writes the signal's number, the event loop reads it
std::atomic<int> caughtSignal = 0; // the first ending signal that came
sem_t signalCame;                  // posted by the handler for the watch; never destroyed
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");

void OnEndingSignal(int signal)
{
    const int saved = errno;
    int none = 0;
    caughtSignal.compare_exchange_strong(none, signal);
    const auto number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = write(signalPipe[1], &number, 1);
    sem_post(&signalCame);
    errno = saved;
}

} // namespace

// Once an ending signal has come, the input that waits for the UI thread (a hundred queued
// clicks, say) is dropped rather than worked off before the event loop ends.
class InputAfterEndingSignal : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (!caughtSignal || !IsUserInput(*event))
            return false;
        QCoreApplication::quit();
        return true;
    }
};

// Ends the process by an ending signal that the UI thread has not taken up within
// TakeUpLimit, with the sound faded out first.
class EndingWatch {
public:
    EndingWatch() : thread_([this] { Watch(); }) {}
    ~EndingWatch()
    {
        {
            std::lock_guard lock(mutex_);
            over_ = true;
        }
        changed_.notify_all();
        sem_post(&signalCame);
        thread_.join();
    }
    EndingWatch(const EndingWatch&) = delete;
    EndingWatch& operator=(const EndingWatch&) = delete;

    void TakenUp()
    {
        {
            std::lock_guard lock(mutex_);
            over_ = true;
        }
        changed_.notify_all();
    }

private:
    void Watch()
    {
        while (sem_wait(&signalCame) != 0 && errno == EINTR) {
        }
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, TakeUpLimit, [this] { return over_; }))
            return;
        lock.unlock();
        EndSound();
        EndBySignal(caughtSignal);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool over_ = false; // the UI thread has taken the ending up, or the watch ends
    std::thread thread_;
};

void NameTheProgram(const std::string& Title) { title = Title; }

const std::string& ProgramName() { return title; }

void EndWithLine(int ExitCode, const std::string& Line)
{
    std::fprintf(stderr, "%s: %s\n", title.c_str(), Line.c_str());
    std::exit(ExitCode);
}

void WatchToolkitStart(const std::string& XDisplay, const std::string& WaylandDisplay)
{
    xDisplay = XDisplay;
    waylandDisplay = WaylandDisplay;
    toolkitStarted = false;
    toolkitHandler = qInstallMessageHandler(ToolkitMessage);
}

void ToolkitStarted()
{
    // A platform plugin may start without a screen (linuxfb without a framebuffer), and the
    // first window would then end the process with an abort.
    if (QGuiApplication::screens().isEmpty()) {
        failedPlugin = QGuiApplication::platformName().toStdString();
        CannotStart({});
    }
    [[maybe_unused]] static const int watchingExits = std::atexit(OnExitFromElsewhere);
    toolkitRunning = true;
    toolkitStarted = true;
    std::lock_guard lock(heldMutex);
    std::fputs(held.c_str(), stderr);
    held.clear();
}

void EndIfDisplayLost()
{
    if (toolkitRunning && XConnectionBroken())
        DisplayLost();
}

void ToolkitEnding() { toolkitRunning = false; }

TEndingSignals::TEndingSignals()
{
    if (signalPipe[0] == -1 && (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0 || sem_init(&signalCame, 0, 0) != 0))
        return; // then the signals keep their default action
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
        unsigned char number = 0;
        while (read(signalPipe[0], &number, 1) == 1) {
        }
        QCoreApplication::quit();
    });
    inputAfter_ = std::make_unique<InputAfterEndingSignal>();
    qApp->installEventFilter(inputAfter_.get());
    watch_ = std::make_unique<EndingWatch>();
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

// From now on an ending signal has its default action: it ends the process at once.
TEndingSignals::~TEndingSignals()
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, SIG_DFL);
}

int TEndingSignals::Caught() const
{
    return caughtSignal;
}

void TEndingSignals::EventLoopEnded()
{
    if (watch_)
        watch_->TakenUp();
}

void EndBySignal(int Signal)
{
    if (!Signal)
        return;
    std::signal(Signal, SIG_DFL);
    std::raise(Signal);
}
