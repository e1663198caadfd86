#pragma once
// What the tests of the program share: the application on the offscreen display, tone
// players that stand in for the sound device, and a way to see message boxes.
#include "ComCtrls.h"
#include "StdCtrls.h"
#include "Windows.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// What the program says, where the tests do not mean to restate it.
inline const std::string Refused = "Der Beep ist doch schon längst an du Hirni !!!";
inline const std::string NothingToStop = "Der Beep ist doch schon längst aus du Hirni !!!";
inline const std::string Reset = "0 / 10000 Hertz"; // the reading after a stop

// The colour of each ring at a pixel of its left band, in an image of the window.
inline QColor BeepItRing(const QImage& Window) { return Window.pixelColor(5, 45); }
inline QColor DeadItRing(const QImage& Window) { return Window.pixelColor(277, 45); }

// What the main window's repaints left at Place of it, in device pixels: the image that the
// offscreen display shows, which only a repaint changes, so that a repaint that leaves out
// what changed is seen.
QImage OnScreen(const QRect& Place);

// What a control shows, as its widget shows it.
std::string Shown(const TEdit& Edit);
int Shown(const TProgressBar& Bar);

// Ends the test run with a message if it is not destroyed within Limit: a hang cannot be
// asserted on the thread that hangs, and would otherwise show only as ctest's timeout.
class Watchdog {
public:
    Watchdog(std::string What, std::chrono::milliseconds Limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable over_;
    bool done_ = false;
    std::jthread thread_;
};

// The running test's name, "Suite.Test".
std::string CurrentTestName();

// A test watched for a hang as a whole, named after itself in the watchdog's message.
class WatchedTest : public ::testing::Test {
protected:
    explicit WatchedTest(std::chrono::milliseconds Limit = std::chrono::seconds(20));

private:
    Watchdog watch_;
};

// Handles events until Done holds or Limit ms have passed; says whether Done holds.
bool ProcessUntil(const std::function<bool()>& Done, int Limit = 10000);

// A player whose tones are heard as they are played: their display waits for nothing.
class HeardAsPlayed : public TonePlayer {
public:
    Clock::time_point HeardAt(std::int64_t /*Tone*/) override { return {}; }
};

// Records each tone and returns at once.
class RecordingTones : public HeardAsPlayed {
public:
    std::int64_t Play(int Frequency, int Duration) override;
    std::vector<std::pair<int, int>> Played() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, int>> played_;
};

// Holds each tone until the test releases it; tones below HoldFrom Hz return at once.
class HeldTones : public HeardAsPlayed {
public:
    std::int64_t Play(int Frequency, int Duration) override;
    void HoldFrom(int Frequency) { holdFrom_ = Frequency; }

    std::vector<int> Started() const; // frequencies, in the order their tones began
    int MostAtOnce() const;           // the most tones that played at the same time
    bool WaitForStarts(std::size_t Count); // handles events meanwhile
    void Release();                         // the held tones end
    void ReleaseForGood();                  // the held tones end, and no more are held
    // The Count-th tone to start fails when it is released.
    void FailTone(int Count) { failing_ = Count; }

private:
    std::atomic<int> holdFrom_ = 1;
    std::atomic<int> failing_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> started_;
    int playing_ = 0;
    int mostAtOnce_ = 0;
    int releases_ = 0;
    bool holding_ = true;
};

struct SeenBox {
    std::string Title;
    std::string Text;
    bool ErrorIcon;
};

// Runs Action and dismisses the message box that it opens, if any, after running WhileOpen;
// returns what the box showed.
std::optional<SeenBox> BoxShownBy(const std::function<void()>& Action, const std::function<void()>& WhileOpen = {});

// The program's main window, created afresh for each test with its timer stopped (the
// tests make its ticks); afterwards its threads are ended and the forms freed. The test and
// that ending are each watched for a hang.
class WithMainForm : public ::testing::Test {
protected:
    // A test whose own parts are watched instead passes no limit for the whole.
    explicit WithMainForm(std::optional<std::chrono::seconds> WholeTest = std::chrono::seconds(20))
        : wholeTestLimit_(WholeTest)
    {
    }
    void SetUp() override;
    void TearDown() override;

private:
    std::optional<std::chrono::seconds> wholeTestLimit_;
    std::optional<Watchdog> wholeTest_;
};
