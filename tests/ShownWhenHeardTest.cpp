// A sweep's display waits until its tone is heard: each step's reading and bar show once
// the tone ends as the listener hears it, in order, the stop's reset drops what still waits,
// and the end of a sweep comes after its last step is shown. The tones are heard when the
// test says.
#include "ControlsInternal.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "WindowsTestSeam.h"

#include <QLineEdit>
#include <QProgressBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A change may show this much ahead of its tone's end, at a wake-up of the UI thread that
// comes that close to it.
constexpr auto ShownEarly = 2ms;

std::string Reading(int Value) { return std::to_string(Value) + " / 10000 Hertz"; }

// Returns each tone at once, heard when Schedule says; holds each tone from one frequency on
// until it is released.
class ScheduledTones : public TonePlayer {
public:
    using Schedule = std::function<Clock::time_point(int Frequency, Clock::time_point PlayedAt)>;

    explicit ScheduledTones(Schedule When) : schedule_(std::move(When)) {}

    std::int64_t Play(int Frequency, int /*Duration*/) override
    {
        std::unique_lock lock(mutex_);
        heardAt_.push_back(schedule_(Frequency, Clock::now()));
        const auto tone = std::int64_t(heardAt_.size());
        if (holdFrom_ && Frequency >= holdFrom_ && holding_) {
            const int release = ++held_;
            changed_.wait(lock, [&] { return releases_ >= release || !holding_; });
        }
        return tone;
    }
    Clock::time_point HeardAt(std::int64_t Tone) override
    {
        std::lock_guard lock(mutex_);
        return heardAt_.at(std::size_t(Tone - 1));
    }

    // Each tone from Frequency Hz on stays in Play until released.
    void HoldFrom(int Frequency) { holdFrom_ = Frequency; }
    // Handles events until Count tones were held.
    bool WaitUntilHeld(int Count)
    {
        return ProcessUntil([&] {
            std::lock_guard lock(mutex_);
            return held_ >= Count;
        });
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        ++releases_;
        changed_.notify_all();
    }
    void ReleaseForGood()
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Every tone played so far is heard at When.
    void HearAllAt(Clock::time_point When)
    {
        std::lock_guard lock(mutex_);
        std::ranges::fill(heardAt_, When);
    }
    Clock::time_point HeardAtOfTone(std::size_t Tone) const
    {
        std::lock_guard lock(mutex_);
        return heardAt_.at(Tone - 1);
    }

private:
    const Schedule schedule_;
    std::atomic<int> holdFrom_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> heardAt_; // by tone, from the first
    int held_ = 0;
    int releases_ = 0;
    bool holding_ = true;
};

// What the window showed, and when.
struct Seen {
    Clock::time_point at;
    std::string what; // the reading's text, or "bar " and the bar's value
};

// A fresh window for each test, with every change of its reading and its bar recorded.
class HeardDisplay : public WithMainForm {
protected:
    void SetUp() override
    {
        WithMainForm::SetUp();
        auto& edit = static_cast<QLineEdit&>(WidgetOf(*Form1->Edit1));
        QObject::connect(&edit, &QLineEdit::textChanged, [this](const QString& text) {
            seen.push_back({Clock::now(), text.toStdString()});
        });
        auto& bar = static_cast<QProgressBar&>(WidgetOf(*Form1->ProgressBar1));
        QObject::connect(&bar, &QProgressBar::valueChanged, [this](int value) {
            seen.push_back({Clock::now(), BarAt(value)});
        });
    }
    void TearDown() override
    {
        if (tones)
            tones->ReleaseForGood();
        WithMainForm::TearDown();
        TestSeam::UseTonePlayer(nullptr);
    }
    // Starts a sweep whose tones are heard when When says; returns its worker.
    TMyThread* StartSweep(ScheduledTones::Schedule When, int HoldFrom = 0)
    {
        tones.emplace(std::move(When));
        tones->HoldFrom(HoldFrom);
        TestSeam::UseTonePlayer(&*tones);
        Form1->Button3->Click();
        return MyThread;
    }
    static bool Ended(TMyThread* worker)
    {
        return ProcessUntil([&] { return worker->Finished(); });
    }
    static std::string BarAt(int Value) { return "bar " + std::to_string(Value); }
    std::vector<std::string> SeenInOrder() const
    {
        std::vector<std::string> what;
        for (const Seen& s : seen)
            what.push_back(s.what);
        return what;
    }

    std::vector<Seen> seen;
    std::optional<ScheduledTones> tones; // outlives the worker
};

// When each of a sweep's first tones is heard, from the moment the sweep starts.
struct ScheduleCase {
    const char* name;
    std::vector<Clock::duration> heardAfter; // of the tones of 1, 2, … Hz
};
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class HeardSteps : public HeardDisplay, public testing::WithParamInterface<ScheduleCase> {};

TEST_P(HeardSteps, ShowInOrderAndNoneBeforeItsTone)
{
    const ScheduleCase c = GetParam();
    const std::size_t steps = c.heardAfter.size();
    const Clock::time_point start = Clock::now();
    StartSweep(
        [start, heardAfter = c.heardAfter](int Frequency, Clock::time_point) {
            return start + (std::size_t(Frequency) <= heardAfter.size() ? heardAfter[std::size_t(Frequency) - 1] : 0s);
        },
        int(steps) + 1); // the sweep goes no further
    ASSERT_TRUE(tones->WaitUntilHeld(1));
    ASSERT_TRUE(ProcessUntil([&] { return seen.size() >= 2 * steps; })) << seen.size() << " changes shown";

    std::vector<std::string> expected;
    for (std::size_t step = 1; step <= steps; ++step) {
        expected.push_back(Reading(2 * int(step)));
        expected.push_back(BarAt(2 * int(step)));
    }
    EXPECT_EQ(SeenInOrder(), expected);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::size_t tone = i / 2 + 1;
        const auto early = tones->HeardAtOfTone(tone) - seen[i].at;
        EXPECT_LE(early, ShownEarly) << seen[i].what << " shown "
                                     << std::chrono::duration<double, std::milli>(early).count()
                                     << " ms before its tone was heard";
    }
}

INSTANTIATE_TEST_SUITE_P(, HeardSteps,
                         testing::Values(ScheduleCase{"OneAfterAnother", {100ms, 150ms, 200ms, 250ms}},
                                         ScheduleCase{"AllTogether", {150ms, 150ms, 150ms}},
                                         ScheduleCase{"HeardAlready", {-500ms, -500ms, -500ms}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A step whose tone is heard early still waits for the one before it. The worker is held
// in the tones after the second, and each hand-off it makes wakes the UI thread.
TEST_F(HeardDisplay, StepHeardEarlyWaitsForTheStepBefore)
{
    const Clock::time_point start = Clock::now();
    StartSweep([start](int Frequency, Clock::time_point) { return Frequency == 1 ? start + 1h : start - 1s; }, 3);
    ASSERT_TRUE(tones->WaitUntilHeld(1));
    tones->Release(); // the third step's hand-off comes while the first step's tone is unheard
    ASSERT_TRUE(tones->WaitUntilHeld(2));
    EXPECT_EQ(SeenInOrder(), std::vector<std::string>{});

    tones->HearAllAt(Clock::now());
    tones->Release(); // the fourth step's hand-off shows what is heard now, and itself
    ASSERT_TRUE(tones->WaitUntilHeld(3));
    const std::vector<std::string> expected{Reading(2), BarAt(2), Reading(4), BarAt(4),
                                            Reading(6), BarAt(6), Reading(8), BarAt(8)};
    EXPECT_EQ(SeenInOrder(), expected);
}

TEST_F(HeardDisplay, StopShowsItsResetAtOnceAndDropsTheStepsThatWait)
{
    const Clock::time_point start = Clock::now();
    TMyThread* worker = StartSweep([start](int, Clock::time_point) { return start + 1h; }, 300);
    ASSERT_TRUE(tones->WaitUntilHeld(1));
    EXPECT_EQ(SeenInOrder(), std::vector<std::string>{}) << "the worker ran ahead of its tones, none of them heard";

    Form1->Button2->Click();
    const std::vector<std::string> reset{BarAt(0), Reset};
    EXPECT_EQ(SeenInOrder(), reset);

    // The tones are heard now, and the worker's next hand-off shows whatever still waits.
    tones->HearAllAt(start);
    tones->ReleaseForGood();
    ASSERT_TRUE(Ended(worker));
    EXPECT_EQ(SeenInOrder(), reset);
    EXPECT_EQ(Shown(*Form1->Edit1), Reset);
    EXPECT_EQ(Shown(*Form1->ProgressBar1), 0);
}

TEST_F(HeardDisplay, SweepEndsOnlyOnceItsLastStepIsShown)
{
    bool beepingAtEmptyBar = false;
    std::string readingAtEmptyBar;
    Clock::time_point emptyBarAt;
    QObject watch; // goes before what it writes to
    auto& bar = static_cast<QProgressBar&>(WidgetOf(*Form1->ProgressBar1));
    QObject::connect(&bar, &QProgressBar::valueChanged, &watch, [&](int value) {
        if (value != 0)
            return;
        beepingAtEmptyBar = Beeping;
        readingAtEmptyBar = Shown(*Form1->Edit1);
        emptyBarAt = Clock::now();
    });
    TMyThread* worker = StartSweep([](int, Clock::time_point PlayedAt) { return PlayedAt + 150ms; });
    ASSERT_TRUE(Ended(worker));

    EXPECT_FALSE(Beeping);
    const auto shown = SeenInOrder();
    ASSERT_EQ(shown.size(), 2 * 5000u + 1);
    const std::vector<std::string> last(shown.end() - 3, shown.end());
    EXPECT_EQ(last, (std::vector<std::string>{Reading(10000), BarAt(10000), BarAt(0)}));
    EXPECT_TRUE(beepingAtEmptyBar) << "the sweep ended before its bar was emptied";
    EXPECT_EQ(readingAtEmptyBar, Reading(10000));
    EXPECT_LE(tones->HeardAtOfTone(5000) - emptyBarAt, ShownEarly) << "the bar emptied before the last tone ended";
}

} // namespace
