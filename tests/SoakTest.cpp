// Thousands of random clicks, keys, timer ticks and tone releases against the real window,
// each checked against a model of the program: Idle or Running, a message box open or not.
// SOAK_SEED replays a run, SOAK_EVENTS sets its length.
#include "ControlsInternal.h"
#include "GraphicsInternal.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "WindowsTestSeam.h"

#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

namespace {

unsigned EnvOr(const char* name, unsigned fallback)
{
    const char* value = std::getenv(name);
    return value ? unsigned(std::strtoul(value, nullptr, 10)) : fallback;
}

class Soak : public WithMainForm {
protected:
    Soak() : WithMainForm(std::nullopt) {} // each event is watched instead

    // What the program should be doing, as far as the events so far tell.
    struct Model {
        bool running = false;
        int step = 0; // the last step of the current sweep that the display shows
        bool stopping = false;
        int focus = 0; // in tab order: Dead It, Beep It, the text box
    };

    void SetUp() override
    {
        TestSeam::UseTonePlayer(&tones);
        WithMainForm::SetUp(); // its timer stopped: ticks are events of their own
        Form1->Show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&WidgetOf(*Form1)));
        auto& edit = static_cast<QLineEdit&>(WidgetOf(*Form1->Edit1));
        QObject::connect(&edit, &QLineEdit::textChanged, [this](const QString& text) { TextShown(text.toStdString()); });
        auto& bar = static_cast<QProgressBar&>(WidgetOf(*Form1->ProgressBar1));
        QObject::connect(&bar, &QProgressBar::valueChanged, [this](int value) { BarShown(value); });
    }

    void TearDown() override
    {
        tones.ReleaseForGood();
        WithMainForm::TearDown();
        TestSeam::UseTonePlayer(nullptr);
    }

    void Fault(const std::string& what)
    {
        ADD_FAILURE() << "event " << event << " (" << eventName << "): " << what;
        ++faults;
    }

    // Every change of the reading must be the reset of a stop, or the next step of the sweep
    // that runs.
    void TextShown(const std::string& text)
    {
        if (text == Reset) {
            if (!model.stopping)
                Fault("reset outside a stop");
            model.step = 0;
        } else if (text == std::to_string(2 * (model.step + 1)) + " / 10000 Hertz" && model.running) {
            ++model.step;
        } else {
            Fault("\"" + text + "\" after step " + std::to_string(model.step) +
                  (model.running ? " of the running sweep" : " while idle"));
        }
    }

    void BarShown(int value)
    {
        if (value == 2 * model.step)
            return;
        if (value == 0 && model.stopping)
            return;
        if (value == 0 && model.step == 5000 && model.running) {
            model.running = false; // completed
            return;
        }
        Fault("bar at " + std::to_string(value) + " after step " + std::to_string(model.step));
    }

    QWidget& Focusable(int index)
    {
        TWinControl* controls[] = {Form1->Button2, Form1->Button3, Form1->Edit1};
        return WidgetOf(*controls[index]);
    }

    // A press of "Beep It" or "Dead It", however it comes about; checks the refusal.
    void Press(bool start, const std::function<void()>& how)
    {
        const bool refused = start == model.running;
        model.stopping = !start && !refused;
        // A real tone ends within the stop's wait; a held one is let go meanwhile.
        std::jthread toneEnds;
        if (model.stopping)
            toneEnds = std::jthread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                tones.Release();
            });
        const auto box = BoxShownBy(how, [this] { WhileBoxIsOpen(); });
        toneEnds = {};
        model.stopping = false;
        if (box)
            WidgetOf(*Form1).activateWindow(); // as a window manager does when a box closes
        if (refused) {
            if (!box)
                Fault("no refusal");
            else if (box->Text != (start ? Refused : NothingToStop))
                Fault("refusal reads \"" + box->Text + "\"");
        } else if (box) {
            Fault("unexpected box \"" + box->Text + "\"");
        }
        if (!refused) {
            model.running = start;
            if (start)
                model.step = 0;
        }
        if (!refused && !start && (Shown(*Form1->Edit1) != Reset || Shown(*Form1->ProgressBar1) != 0))
            Fault("a stop did not reset the display");
    }

    // The sweep and the rings go on behind a message box.
    void WhileBoxIsOpen()
    {
        if (random() % 2)
            tones.Release();
        if (random() % 2)
            Tick();
        ProcessUntil([] { return false; }, int(random() % 20));
    }

    void Tick()
    {
        const bool blinkOn = BlinkOn;
        Form1->Timer1Timer(Form1->Timer1);
        const QImage& surface = SurfaceOf(*Form1->Canvas);
        const QColor beepIt = BeepItRing(surface), deadIt = DeadItRing(surface);
        const QColor gray = ToQColor(clGray);
        const QColor on = model.running ? ToQColor(clRed) : ToQColor(clLime);
        const QColor& blinking = model.running ? deadIt : beepIt;
        const QColor& cleared = model.running ? beepIt : deadIt;
        if (blinking != (blinkOn ? on : gray) || cleared != gray)
            Fault("ring in the wrong place or colour");
        if (BlinkOn == blinkOn)
            Fault("the blink phase did not change");
    }

    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(&Focusable(model.focus), key, modifiers);
    }

    void RandomEvent()
    {
        switch (random() % 14) {
        case 0:
        case 1:
            eventName = "click Beep It";
            model.focus = 1;
            Press(true, [] { QTest::mouseClick(&WidgetOf(*Form1->Button3), Qt::LeftButton); });
            break;
        case 2:
            eventName = "click Dead It";
            model.focus = 0;
            Press(false, [] { QTest::mouseClick(&WidgetOf(*Form1->Button2), Qt::LeftButton); });
            break;
        case 3:
            eventName = "Enter";
            Press(model.focus == 1, [this] { Key(Qt::Key_Return); });
            break;
        case 4:
            if (model.focus == 2)
                return; // Space would type into the text box
            eventName = "Space";
            Press(model.focus == 1, [this] { Key(Qt::Key_Space); });
            break;
        case 5:
            eventName = "Tab";
            Key(Qt::Key_Tab);
            model.focus = (model.focus + 1) % 3;
            break;
        case 6:
            eventName = "Shift+Tab";
            Key(Qt::Key_Backtab, Qt::ShiftModifier);
            model.focus = (model.focus + 2) % 3;
            break;
        case 7:
            eventName = "Escape";
            Key(Qt::Key_Escape);
            break;
        case 8:
        case 9:
            eventName = "timer tick";
            Tick();
            break;
        case 10:
            eventName = random() % 2 ? "tones hold" : "tones play at once";
            tones.HoldFrom(eventName == std::string("tones hold") ? 1 : INT_MAX);
            tones.Release();
            break;
        case 11:
            eventName = "a tone ends";
            tones.Release();
            break;
        case 12:
            eventName = "time passes";
            ProcessUntil([] { return false; }, int(random() % 30));
            break;
        case 13:
            eventName = "Dead It, then Beep It at once";
            model.focus = 1;
            Press(false, [] { QTest::mouseClick(&WidgetOf(*Form1->Button2), Qt::LeftButton); });
            Press(true, [] { QTest::mouseClick(&WidgetOf(*Form1->Button3), Qt::LeftButton); });
            break;
        }
        // After a message box the window gets its focus back once it is active again.
        if (!ProcessUntil([this] { return QApplication::focusWidget() == &Focusable(model.focus); }, 2000))
            Fault("the focus is on " + (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : std::string("nothing")) + ", not " + Focusable(model.focus).objectName().toStdString());
        if (Beeping != model.running)
            Fault(std::string("Beeping is ") + (Beeping ? "true" : "false"));
        if (tones.MostAtOnce() > 1)
            Fault("two workers played at once");
    }

    HeldTones tones;
    Model model;
    std::mt19937 random;
    unsigned event = 0;
    const char* eventName = "";
    int faults = 0;
};

TEST_F(Soak, RandomEventsKeepTheWindowTrueToTheModel)
{
    const unsigned seed = EnvOr("SOAK_SEED", std::random_device{}());
    const unsigned events = EnvOr("SOAK_EVENTS", 2000);
    std::cout << "soak: seed " << seed << ", " << events << " events (SOAK_SEED=" << seed << " replays it)\n";
    RecordProperty("seed", int(seed));
    random.seed(seed);
    for (event = 1; event <= events && faults == 0; ++event) {
        Watchdog watch("soak event " + std::to_string(event) + " (SOAK_SEED=" + std::to_string(seed) + ")",
                       std::chrono::seconds(30));
        RandomEvent();
    }
}

} // namespace
