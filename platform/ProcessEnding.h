#pragma once
// Every way the process ends but a close of its main window: a mistake or a failed start in
// one line, an ending signal as a close, a lost display in one line, and an exit() from a
// library without a hang. Descriptors 0, 1 and 2 that the program was started without are
// opened on /dev/null before anything else runs, and a write to a reader that went away
// fails (EPIPE) rather than ending the process by SIGPIPE.
#include <memory>
#include <string>

class EndingWatch;
class InputAfterEndingSignal;
class QSocketNotifier;

// Names the program in every line it says on standard error (the application does so at
// the start, before any thread runs): "Title: …".
void NameTheProgram(const std::string& Title);
const std::string& ProgramName();

// Ends the process with ExitCode after one line on standard error, "Title: Line".
[[noreturn]] void EndWithLine(int ExitCode, const std::string& Line);

// Called before the toolkit starts, with the displays asked for: what the toolkit says while
// it starts is held back, and a failed start ends the process with one line that names what
// was asked for, exit code 1.
void WatchToolkitStart(const std::string& XDisplay, const std::string& WaylandDisplay);

// Called once the toolkit has started: what it held back is said, a platform without a
// screen is a failed start, and from now on a lost display ends the process with one line,
// the sound faded out, and exit code 1, whether or not the toolkit's warnings are on.
void ToolkitStarted();

// Called when the event loop has ended: an X display that went away ends the process as a
// lost display does, though the toolkit ended the loop without a word (Qt 6.11 does so when
// its connection breaks, and says why only in a warning).
void EndIfDisplayLost();

// Called as the program ends the toolkit itself: an exit from now on is its own.
void ToolkitEnding();

// SIGINT, SIGTERM and SIGHUP end the event loop, as closing the main form does, while this
// lives; the input that waits for the UI thread then is dropped. A signal that the UI
// thread does not take up within a fifth of a second (it is busy in a handler, or hangs)
// ends the process by itself, the sound faded out. Once this is gone, they end the process
// at once.
class TEndingSignals {
public:
    TEndingSignals();
    ~TEndingSignals();
    TEndingSignals(const TEndingSignals&) = delete;
    TEndingSignals& operator=(const TEndingSignals&) = delete;

    int Caught() const; // the first that came, or 0

    // Called once the event loop has ended: the ending is under way on the UI thread.
    void EventLoopEnded();

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<InputAfterEndingSignal> inputAfter_;
    std::unique_ptr<EndingWatch> watch_;
};

// Ends the process by Signal, with its default action; nothing without one.
void EndBySignal(int Signal);
