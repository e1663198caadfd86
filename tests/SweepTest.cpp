// The sweep worker and the two commands that start and stop it.
#include "ControlsInternal.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "WindowsTestSeam.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QTest>

#include <gtest/gtest.h>

#include <pthread.h>

#include <limits>
#include <thread>

namespace {

// A fresh window for each test, with every change of its reading and its bar recorded.
class Sweep : public WithMainForm {
protected:
    // The form must exist before its widgets can be watched. Both signals come only when the value
    // really changes, so setting what is already shown leaves no entry in texts or bars.
    void SetUp() override
    {
        WithMainForm::SetUp();
        auto& edit = static_cast<QLineEdit&>(WidgetOf(*Form1->Edit1));
        QObject::connect(&edit, &QLineEdit::textChanged, [this](const QString& text) { texts.push_back(text.toStdString()); });
        auto& bar = static_cast<QProgressBar&>(WidgetOf(*Form1->ProgressBar1));
        QObject::connect(&bar, &QProgressBar::valueChanged, [this](int value) { bars.push_back(value); });
    }
    // Held tones are let go first, or a worker could still sit in one while the form is torn down.
    // The player is taken away last.
    void TearDown() override
    {
        held.ReleaseForGood();
        WithMainForm::TearDown();
        TestSeam::UseTonePlayer(nullptr);
    }
    // Hands over the address and not a copy: a test with a player of its own must see its workers
    // end before that player goes out of scope.
    void Play(TonePlayer& tones) { TestSeam::UseTonePlayer(&tones); }
    static void StartSweep() { Form1->Button3->Click(); }
    static void StopSweep() { Form1->Button2->Click(); }
    // Processes events while it waits, because the worker hands its display changes to this thread
    // and waits for them; a plain join here would block both. False means that the worker had not
    // finished in time.
    static bool Ended(TMyThread* worker) { return ProcessUntil([&] { return worker->Finished(); }); }
    static std::string Text() { return Shown(*Form1->Edit1); }
    // Starts a sweep whose tones from Frequency Hz on are held until released, and returns
    // its worker once the tone of Frequency Hz plays; nullptr if it never does.
    TMyThread* StartHeldAt(int Frequency)
    {
        // The hold is set before the sweep starts, or the first tones could slip through. MyThread
        // is read right after the click, before a newer sweep can replace it. Waiting for the
        // Frequency-th start finds the right tone because a sweep plays 1, 2, 3 Hz and so on; it
        // needs a held that has not played yet.
        held.HoldFrom(Frequency);
        Play(held);
        StartSweep();
        TMyThread* worker = MyThread;
        return held.WaitForStarts(Frequency) ? worker : nullptr;
    }
    static int Bar() { return Shown(*Form1->ProgressBar1); }

    HeldTones held;
    std::vector<std::string> texts;
    std::vector<int> bars;
};

TEST_F(Sweep, PlaysEveryToneInOrderAndShowsEachReading)
{
    RecordingTones tones;
    Play(tones);
    StartSweep();
    ASSERT_TRUE(Ended(MyThread));

    const auto played = tones.Played();
    ASSERT_EQ(played.size(), 5000u);
    for (int f = 1; f <= 5000; ++f)
        ASSERT_EQ(played[f - 1], std::make_pair(f, 20)) << "tone " << f;
    // One reading for each tone, twice its frequency: tone 2500, at index 2499, shows 5000.
    // Completion adds no entry, as the last reading stays.
    ASSERT_EQ(texts.size(), 5000u);
    EXPECT_EQ(texts.front(), "2 / 10000 Hertz");
    EXPECT_EQ(texts[2499], "5000 / 10000 Hertz");
    EXPECT_EQ(texts.back(), "10000 / 10000 Hertz");
    // 5000 steps and the return to 0 at completion. The first step counts as a change because the
    // bar starts at 10 and goes to 2.
    ASSERT_EQ(bars.size(), 5001u);
    EXPECT_EQ(bars.front(), 2);
    EXPECT_EQ(bars[4999], 10000);
    // A completed sweep leaves the last reading, an empty bar, and nothing running.
    EXPECT_EQ(bars.back(), 0);
    EXPECT_EQ(Text(), "10000 / 10000 Hertz");
    EXPECT_FALSE(Beeping);
}

TEST_F(Sweep, StepShowsItsReadingOnlyAfterItsTone)
{
    Play(held);
    StartSweep();
    ASSERT_TRUE(held.WaitForStarts(1));
    // The condition is never met, so events run for the full 50 ms and a reading shown too early
    // would get its chance to appear.
    ProcessUntil([] { return false; }, 50);
    EXPECT_EQ(Text(), "0/1000 Hertz");
    EXPECT_EQ(Bar(), 10);
    held.Release();
    // The worker waits for its display change before it goes on, so once the second tone starts
    // the first step is on display.
    ASSERT_TRUE(held.WaitForStarts(2));
    EXPECT_EQ(Text(), "2 / 10000 Hertz");
    EXPECT_EQ(Bar(), 2);
}

// A stop lets the tone under way end; the display then shows the reset and nothing else.
struct StopCase {
    const char* name;
    int stopAt;         // the frequency whose tone plays when the stop comes
    bool endsDuringWait; // the tone ends during the stop's wait, or after the stop is done
};
// GoogleTest finds this by argument type and prints the case's name in place of the struct's
// bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopDuringTone : public Sweep, public ::testing::WithParamInterface<StopCase> {};

// Stops a sweep while a chosen tone is held. For tone 300, 299 readings have been shown; the stop
// adds the reset as the 300th entry, and the held tone's own reading must not follow once it ends.
TEST_P(StopDuringTone, ShowsOnlyTheReset)
{
    const StopCase c = GetParam();
    HeldTones& tones = held;
    TMyThread* worker = StartHeldAt(c.stopAt);
    ASSERT_TRUE(worker);
    const std::size_t textsBefore = texts.size();
    std::jthread release;
    // The stop keeps this thread busy, so the tone has to be let go from another one; the 100 ms
    // give the stop time to begin its wait.
    if (c.endsDuringWait)
        release = std::jthread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            tones.Release();
        });
    StopSweep();
    // Assigning an empty jthread joins the old one, so the release is over before the checks.
    // Without a helper thread it does nothing.
    release = {};
    // Here the stop has returned with the tone still held, so the worker wakes up only after the
    // display was reset.
    if (!c.endsDuringWait)
        tones.Release();
    ASSERT_TRUE(Ended(worker));

    EXPECT_EQ(tones.Started().size(), std::size_t(c.stopAt)) << "no tone after the stop";
    ASSERT_EQ(texts.size(), textsBefore + 1);
    EXPECT_EQ(texts.back(), Reset);
    EXPECT_EQ(Text(), Reset);
    EXPECT_EQ(Bar(), 0);
    EXPECT_FALSE(Beeping);
}

// The ends are the special cases: during the first tone no reading has been shown yet, and after
// the last one the sweep would otherwise complete.
INSTANTIATE_TEST_SUITE_P(, StopDuringTone,
                         ::testing::Values(StopCase{"FirstToneEndsDuringWait", 1, true},
                                           StopCase{"FirstToneEndsAfterStop", 1, false},
                                           StopCase{"MiddleToneEndsDuringWait", 300, true},
                                           StopCase{"MiddleToneEndsAfterStop", 300, false},
                                           StopCase{"LastToneEndsDuringWait", 5000, true},
                                           StopCase{"LastToneEndsAfterStop", 5000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sweep, StopDuringLastToneThenStartLeavesTheNewSweepRunning)
{
    HeldTones& tones = held;
    TMyThread* old = StartHeldAt(5000);
    ASSERT_TRUE(old);
    // Nothing lets the tone go here, so the stop returns while the old worker is still in its last
    // tone, and the new sweep starts beside it.
    StopSweep();
    StartSweep();
    tones.Release(); // the old sweep's last tone ends; its completion must not touch anything
    ASSERT_TRUE(Ended(old));
    // 5000 starts of the old sweep and 5000 of the new one. The new sweep's last tone is held in
    // its turn, so the display rests at step 4999, 2 * 4999 = 9998, and the sweep cannot complete
    // before the checks.
    ASSERT_TRUE(tones.WaitForStarts(5001 + 4999));
    EXPECT_TRUE(Beeping) << "the new sweep still runs";
    EXPECT_EQ(Text(), "9998 / 10000 Hertz");
    EXPECT_EQ(Bar(), 9998);
}

// A stopped worker held up after a step's display change for longer than the whole stop
// and a new start finds Beeping true again; it must still end without another tone. The
// hold-up is made by stopping and starting from within the step's last change, while the
// old worker waits for its hand-off to return.
TEST_F(Sweep, WorkerHeldUpPastAStopAndANewStartPlaysNoMore)
{
    RecordingTones tones;
    Play(tones);
    bool restarted = false;
    auto& bar = static_cast<QProgressBar&>(WidgetOf(*Form1->ProgressBar1));
    QObject::connect(&bar, &QProgressBar::valueChanged, [&](int value) {
        // The bar reaches 4 in step 2. The new sweep passes 4 as well, and without the flag it
        // would be restarted in the same way.
        if (value != 4 || restarted)
            return;
        restarted = true;
        StopSweep();
        StartSweep();
    });
    StartSweep();
    // Read before any events are processed, so it is still the first worker; by the time it has
    // ended, MyThread is the second one.
    TMyThread* old = MyThread;
    ASSERT_TRUE(Ended(old));
    ASSERT_TRUE(restarted);
    ASSERT_TRUE(Ended(MyThread));

    // The old sweep's two tones, then a whole new sweep. One more tone from the old worker would
    // put a stray 3 among them.
    std::vector<int> expected{1, 2};
    for (int f = 1; f <= 5000; ++f)
        expected.push_back(f);
    std::vector<int> played;
    for (const auto& [frequency, duration] : tones.Played())
        played.push_back(frequency);
    EXPECT_EQ(played, expected) << "the stopped worker played inside the new sweep";
}

TEST_F(Sweep, WorkerThatFindsTheSweepStoppedDoesNothing)
{
    RecordingTones tones;
    Play(tones);
    Beeping = false;
    // Made directly and not through the start button, which would set Beeping: the worker's first
    // look at the flag already tells it to end.
    TMyThread* worker = TThread::Create<TMyThread>();
    ASSERT_TRUE(Ended(worker));
    EXPECT_TRUE(tones.Played().empty());
    EXPECT_TRUE(texts.empty());
    EXPECT_TRUE(bars.empty());
    EXPECT_EQ(Text(), "0/1000 Hertz");
}

TEST_F(Sweep, StopThenStartAtOnceBeginsAgainFromOneHertz)
{
    HeldTones& tones = held;
    TMyThread* old = StartHeldAt(3);
    ASSERT_TRUE(old);
    // Lets the third tone go while StopSweep waits for it, so the old worker's tone is over before
    // the new sweep's first one begins; MostAtOnce checks that below.
    std::jthread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tones.Release();
    });
    StopSweep();
    StartSweep();
    // Three starts from each sweep. The release let go only the tone held at that time, so the new
    // sweep stops in its own third tone and its reading of 6 does not show.
    ASSERT_TRUE(tones.WaitForStarts(6));
    ASSERT_TRUE(Ended(old));

    const std::vector<int> expected{1, 2, 3, 1, 2, 3};
    EXPECT_EQ(tones.Started(), expected);
    EXPECT_EQ(tones.MostAtOnce(), 1);
    // The old sweep's third reading never shows.
    const std::vector<std::string> shown{"2 / 10000 Hertz", "4 / 10000 Hertz", Reset, "2 / 10000 Hertz",
                                         "4 / 10000 Hertz"};
    EXPECT_EQ(texts, shown);
    EXPECT_TRUE(Beeping);
}

// What the program has been through when the refused button is pressed.
enum class Before { StartUp, RunningSweep, CompletedSweep };
struct RefusalCase {
    const char* name;
    Before before;
    // True presses the start button, false the stop button.
    bool pressStart;
    std::string message;
    std::string text; // what the reading shows before and after
    int bar;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public Sweep, public ::testing::WithParamInterface<RefusalCase> {};

// Brings the program into the case's state, presses the button that does not fit it, and compares
// worker, flag, reading and bar with what they were before the box.
TEST_P(Refusal, ShowsTheMessageAndChangesNothing)
{
    const RefusalCase c = GetParam();
    const bool running = c.before == Before::RunningSweep;
    Play(held);
    if (running) {
        StartSweep();
        // The first tone stays held while the box is open, so the running sweep cannot change the
        // display and any change would come from the press.
        ASSERT_TRUE(held.WaitForStarts(1));
    } else if (c.before == Before::CompletedSweep) {
        // Let go before the start, so that this sweep runs through to its end without stopping at
        // a tone.
        held.ReleaseForGood();
        StartSweep();
        ASSERT_TRUE(Ended(MyThread));
    }
    TMyThread* worker = MyThread;
    const auto textsBefore = texts;
    const auto barsBefore = bars;

    const auto box = BoxShownBy(c.pressStart ? StartSweep : StopSweep);

    ASSERT_TRUE(box);
    EXPECT_EQ(box->Text, c.message);
    EXPECT_EQ(box->Title, Application->Title);
    EXPECT_FALSE(box->ErrorIcon);
    EXPECT_EQ(MyThread, worker) << "no second worker";
    EXPECT_EQ(Beeping, running);
    EXPECT_EQ(texts, textsBefore);
    EXPECT_EQ(bars, barsBefore);
    EXPECT_EQ(Text(), c.text);
    EXPECT_EQ(Bar(), c.bar);
    // Lets the sweep play to its end, so that the count of tones at once covers all of it and a
    // second worker started by the refused press would show.
    held.ReleaseForGood();
    if (running) {
        ASSERT_TRUE(Ended(worker));
        EXPECT_EQ(held.MostAtOnce(), 1);
    }
}

// The running case still shows the start-up values, since its first tone has not ended; the
// completed one keeps its last reading with an empty bar.
INSTANTIATE_TEST_SUITE_P(, Refusal,
                         ::testing::Values(RefusalCase{"StartWhileRunning", Before::RunningSweep, true, Refused,
                                                       "0/1000 Hertz", 10},
                                           RefusalCase{"StopAtStartUp", Before::StartUp, false, NothingToStop,
                                                       "0/1000 Hertz", 10},
                                           RefusalCase{"StopAfterCompletedSweep", Before::CompletedSweep, false,
                                                       NothingToStop, "10000 / 10000 Hertz", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sweep, StartAfterCompletedSweepRunsANewOne)
{
    RecordingTones tones;
    Play(tones);
    StartSweep();
    ASSERT_TRUE(Ended(MyThread));
    // Leaves only the second sweep's readings, so the front entry shows that it begins at step 1
    // again, with no reset before it.
    texts.clear();
    StartSweep();
    ASSERT_TRUE(Ended(MyThread));
    EXPECT_EQ(tones.Played().size(), 10000u);
    EXPECT_EQ(texts.front(), "2 / 10000 Hertz");
}

// The system refuses new threads while every new thread would need an impossible stack.
class NoNewThreads {
public:
    NoNewThreads()
    {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        // The whole address space, on any word size and with pages of up to 64 KiB.
        pthread_attr_setstacksize(&huge, std::numeric_limits<std::size_t>::max() & ~std::size_t(0xffff));
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads()
    {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }

private:
    pthread_attr_t saved_;
};

TEST_F(Sweep, WorkerThatCannotBeCreatedIsReportedAndLeavesTheSweepIdle)
{
    Play(held);
    std::optional<SeenBox> box;
    {
        NoNewThreads refuse;
        box = BoxShownBy(StartSweep);
    }
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->ErrorIcon);
    EXPECT_EQ(box->Title, Application->Title);
    EXPECT_TRUE(box->Text.starts_with("Fehler beim Erzeugen des Thread: ")) << box->Text;
    // Something must follow the fixed words: the reason for the failure.
    EXPECT_GT(box->Text.size(), std::string("Fehler beim Erzeugen des Thread: ").size());
    EXPECT_FALSE(Beeping);
    EXPECT_TRUE(held.Started().empty());
}

// A sweep whose tone fails ends as a stop would, unless a newer sweep runs by then.
class FailingTone : public Sweep, public ::testing::WithParamInterface<bool> {};

TEST_P(FailingTone, EndsTheSweepItBelongsTo)
{
    const bool newerSweep = GetParam();
    HeldTones& tones = held;
    tones.FailTone(3);
    // The third tone is held first and fails when it is let go, which leaves time to put a newer
    // sweep in place.
    TMyThread* failing = StartHeldAt(3);
    ASSERT_TRUE(failing);
    if (newerSweep) {
        StopSweep();
        StartSweep();
        // Three starts of the failing sweep and three of the newer one, both now held in their
        // third tone; the one Release below lets both go.
        ASSERT_TRUE(tones.WaitForStarts(6));
    }
    tones.Release();
    ASSERT_TRUE(Ended(failing));
    if (newerSweep) {
        // The seventh start is the newer sweep's fourth tone. It is held too, so the reading rests
        // at step 3, 2 * 3 = 6, and the old sweep's failure has not cleared Beeping.
        ASSERT_TRUE(tones.WaitForStarts(7));
        EXPECT_TRUE(Beeping);
        EXPECT_EQ(Text(), "6 / 10000 Hertz");
    } else {
        EXPECT_FALSE(Beeping);
        // Two steps were shown before the failure; the failed tone adds no reading, and the last
        // one stays without a reset.
        EXPECT_EQ(Text(), "4 / 10000 Hertz");
    }
}

INSTANTIATE_TEST_SUITE_P(, FailingTone, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithNewerSweep" : "Alone"; });

} // namespace

namespace {

TEST_F(Sweep, WhileABoxIsOpenTheWindowTakesNoInputButTheSweepGoesOn)
{
    // Each tone is held until the test lets it end: tones that ended at once could run the
    // whole sweep to its end while the box is open, on a slow machine or an emulated one.
    Play(held);
    Form1->Show();
    StartSweep();
    ASSERT_TRUE(held.WaitForStarts(1));
    TMyThread* worker = MyThread;
    std::size_t stepsWhileOpen = 0;
    const auto box = BoxShownBy(StartSweep, [&] {
        const std::size_t before = texts.size();
        QTest::mouseClick(&WidgetOf(*Form1->Button2), Qt::LeftButton);
        QTest::keyClick(&WidgetOf(*Form1->Button2), Qt::Key_Return);
        QTest::keyClick(&WidgetOf(*Form1->Button2), Qt::Key_Space);
        for (std::size_t tone = 2; tone <= 22; ++tone) {
            held.Release();
            if (!held.WaitForStarts(tone))
                break;
        }
        ProcessUntil([&] { return texts.size() > before + 20; });
        stepsWhileOpen = texts.size() - before;
    });
    ASSERT_TRUE(box);
    EXPECT_EQ(box->Text, Refused);
    EXPECT_GT(stepsWhileOpen, 20u) << "the sweep went on behind the box";
    ASSERT_TRUE(Beeping) << "the clicks and keys on Dead It did not reach it";
    QTest::mouseClick(&WidgetOf(*Form1->Button2), Qt::LeftButton);
    EXPECT_FALSE(Beeping) << "after the box, Dead It works again";
    held.ReleaseForGood();
    EXPECT_TRUE(Ended(worker)); // before its tones go
}

} // namespace
