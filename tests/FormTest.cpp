// The main window as its definition lays it out: start state, keyboard and blinking rings.
#include "ControlsInternal.h"
#include "GraphicsInternal.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Checks the main window as a user meets it: the tests bring up the form, reach the Qt widgets
// behind its controls with WidgetOf, and compare geometry, focus and the pixels on the screen with
// the form definition. The fixture Window shows the form and waits until it is active, and the
// palette and keyboard fixtures build on it with one parameter per case. Tests that need a blink
// call the timer's handler themselves instead of waiting for it. BlinkOn and Beeping are globals
// of the program, so a test that sets Beeping puts it back before it ends.
QColor Colour(TColor c) { return ToQColor(c); }
// The cast is unchecked: it holds only while the widget behind a TButton is a QPushButton.
QPushButton& Button(TButton* b) { return static_cast<QPushButton&>(WidgetOf(*b)); }

class Window : public WithMainForm {
protected:
    // The form has to exist before it can be shown, so the base's SetUp comes first. Without an
    // active window QApplication::focusWidget() is null and the focus tests mean nothing; a failed
    // ASSERT here keeps the test body from running at all.
    void SetUp() override
    {
        WithMainForm::SetUp();
        Form1->Show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&WidgetOf(*Form1)));
    }
    // The window as its repaints left it once the repaints that are due are made.
    static QImage Grab()
    {
        // A changed control only schedules its repaint; without this the picture would still show
        // the state before the change.
        QApplication::processEvents();
        return OnScreen(WidgetOf(*Form1).rect());
    }
    // Takes a new picture on each call, so a test that compares several pixels of one state calls
    // Grab once and keeps the image.
    static QColor Pixel(int x, int y) { return Grab().pixelColor(x, y); }
};

TEST_F(Window, StartsAsDefined)
{
    QWidget& window = WidgetOf(*Form1);
    EXPECT_EQ(window.pos(), QPoint(0, 0));
    EXPECT_EQ(window.size(), QSize(405, 65));
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "fixed size";
    // The mask holds both hints, so either button on its own fails this.
    EXPECT_FALSE(window.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(window.windowTitle(), "The Chirpomat by Valdorn --> valdorn.example");
    EXPECT_EQ(window.font().pixelSize(), 11);

    struct Place {
        TControl* control;
        int left, top, width, height;
    };
    for (const auto& [control, left, top, width, height] :
         {Place{Form1->Button2, 280, 33, 121, 25}, Place{Form1->Button3, 8, 33, 121, 25},
          Place{Form1->Edit1, 143, 33, 121, 21}, Place{Form1->ProgressBar1, 8, 8, 393, 19}}) {
        EXPECT_EQ(std::tuple(control->Left(), control->Top(), control->Width(), control->Height()),
                  std::tuple(left, top, width, height))
            << control->Name;
    }
    EXPECT_EQ(Button(Form1->Button2).text(), "Dead It");
    EXPECT_EQ(Button(Form1->Button3).text(), "Beep It");
    // The start text comes from the form definition, not from Reading; a reading replaces it only
    // once a sweep plays or is stopped.
    EXPECT_EQ(Shown(*Form1->Edit1), "0/1000 Hertz");
    const auto& bar = static_cast<QProgressBar&>(WidgetOf(*Form1->ProgressBar1));
    EXPECT_EQ(bar.minimum(), 0);
    EXPECT_EQ(bar.maximum(), 10000);
    EXPECT_EQ(Shown(*Form1->ProgressBar1), 10);
    EXPECT_EQ(Form1->Timer1->Interval(), 300);
    EXPECT_FALSE(Beeping);
    // Button2 has the lowest TabOrder, 0, which is why the focus starts there.
    EXPECT_EQ(QApplication::focusWidget(), &WidgetOf(*Form1->Button2)) << "first focus on Dead It";
}

TEST_F(Window, IsGrayAndTheBarFillsInNavy)
{
    // The ring around Button3 ends at x = 133 and the text box begins at 143, so 137 is bare form
    // whether a ring is lit or not.
    EXPECT_EQ(Pixel(137, 60), Colour(clGray)) << "between the controls";
    EXPECT_EQ(Pixel(200, 3), Colour(clGray)) << "above the bar";
    // The bar is 393 pixels wide from x = 8. Position 10 fills 393 * 10 / 10000, about 0.4 pixel;
    // 5000 fills 196.5, up to about x = 204, so 200 is navy and 210 is not.
    EXPECT_NE(Pixel(10, 17), Colour(clNavy)) << "10 of 10000 fills less than a pixel";
    Form1->ProgressBar1->SetPosition(5000);
    const QImage half = Grab();
    EXPECT_EQ(half.pixelColor(12, 17), Colour(clNavy));
    EXPECT_EQ(half.pixelColor(200, 17), Colour(clNavy));
    EXPECT_NE(half.pixelColor(210, 17), Colour(clNavy));
    Form1->ProgressBar1->SetPosition(10000);
    EXPECT_EQ(Pixel(398, 17), Colour(clNavy));
}

// WCAG's contrast ratio of two colours, from 1:1 to 21:1.
double Contrast(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& c) {
        // Undoes the sRGB transfer curve, since luminance is a weighted sum of linear light and
        // not of the stored channel values.
        const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double one = luminance(a), other = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Black on
    // white gives 1.05 / 0.05 = 21, equal colours give 1.
    return (std::max(one, other) + 0.05) / (std::min(one, other) + 0.05);
}

struct TroughCase {
    const char* name;
    QColor button; // the palette's colour of buttons and of the bar's trough; invalid: as it is
    bool kept;     // the trough is that colour, the navy fill showing on it
};
// GoogleTest finds this by argument-dependent lookup and names the case by it in failure messages;
// otherwise it would print the struct's bytes.
void PrintTo(const TroughCase& c, std::ostream* os) { *os << c.name; }

// The palette is the application's from the start, as a platform theme (qt6ct) sets it.
class BarUnderPalette : public Window, public ::testing::WithParamInterface<TroughCase> {
protected:
    void SetUp() override
    {
        // The palette is set before Window::SetUp creates the form, so the bar picks its trough
        // colour under it from the beginning.
        QPalette palette = original_;
        palette.setColor(QPalette::Button, Button());
        QApplication::setPalette(palette);
        Window::SetUp();
    }
    void TearDown() override
    {
        // The window goes first, so that it does not see the palette change back; the restored
        // palette keeps this case from colouring the tests after it.
        Window::TearDown();
        QApplication::setPalette(original_);
    }
    // Inside this class the name hides the free function Button(TButton*). An invalid colour in
    // the case stands for the palette's own, so "Default" runs with the colour unchanged.
    QColor Button() const { return GetParam().button.isValid() ? GetParam().button : original_.button().color(); }
    // Initialised when the fixture is constructed, before SetUp replaces the palette, so it holds
    // the colours to go back to.
    const QPalette original_ = QApplication::palette();
};

// Under any palette the navy fill stands out from its trough by 3:1 at least; where the
// palette's own colour gives that, the trough is that colour.
TEST_P(BarUnderPalette, NavyFillShowsOnItsTrough)
{
    const TroughCase c = GetParam();
    Form1->ProgressBar1->SetPosition(5000);
    const QImage image = Grab();
    // At half position the fill ends near x = 204: 12 lies well inside it and 390 in the trough.
    const QColor fill = image.pixelColor(12, 17), trough = image.pixelColor(390, 17);
    EXPECT_EQ(fill, Colour(clNavy));
    EXPECT_GE(Contrast(fill, trough), 3.0) << "trough " << trough.name().toStdString();
    // Navy has a luminance of about 0.016. Mid grey, about 0.216, gives 0.266 / 0.066, roughly
    // 4:1, and is kept; #424245 gives only about 1.6:1 and must be lightened. The upper bound of
    // 3.2 stops a trough that is lightened further than needed.
    if (c.kept)
        EXPECT_EQ(trough, Button());
    else
        EXPECT_LT(Contrast(fill, trough), 3.2) << "made just light enough: " << trough.name().toStdString();
}

INSTANTIATE_TEST_SUITE_P(, BarUnderPalette,
                         ::testing::Values(TroughCase{"Default", QColor(), true},
                                           TroughCase{"Qt6ctDarker", QColor(0x42, 0x42, 0x45), false},
                                           TroughCase{"Black", QColor(Qt::black), false},
                                           TroughCase{"AsNavyAsTheFill", QColor(0, 0, 0x80), false},
                                           TroughCase{"MidGray", QColor(0x80, 0x80, 0x80), true},
                                           TroughCase{"White", QColor(Qt::white), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What each key does in each place of the focus.
struct KeyCase {
    const char* name;
    const char* focus; // the control that has the focus
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* clicked;    // the button clicked, or "" for none
    const char* focusAfter; // where the focus is afterwards
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class Keyboard : public Window, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keyboard, ClicksOrMovesTheFocusAsDefined)
{
    const KeyCase c = GetParam();
    // The handlers append, so a key that clicks twice shows up as "Button2Button2". Replacing them
    // also keeps the program's own handlers from starting a sweep or opening a message box.
    std::string clicked;
    Form1->Button2->OnClick = [&](TObject*) { clicked += "Button2"; };
    Form1->Button3->OnClick = [&](TObject*) { clicked += "Button3"; };
    // Found by Qt object name, which has to equal the control's Name; the comparison of focusAfter
    // below relies on the same.
    QWidget* focus = WidgetOf(*Form1).findChild<QWidget*>(c.focus);
    ASSERT_TRUE(focus);
    focus->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), focus);

    QTest::keyClick(focus, c.key, c.modifiers);

    EXPECT_EQ(clicked, c.clicked);
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), c.focusAfter);
}

constexpr auto None = Qt::NoModifier;
// Both buttons are defined as Default, yet Enter in the text box clicks Button2 alone, and on a
// focused button it clicks that button. Tab goes round Button2, Button3 and Edit1, passing over
// the progress bar despite its TabOrder. Shift+Tab is sent as Key_Backtab with Shift, the way Qt
// reports it.
INSTANTIATE_TEST_SUITE_P(
    , Keyboard,
    ::testing::Values(
        KeyCase{"EnterOnDeadIt", "Button2", Qt::Key_Return, None, "Button2", "Button2"},
        KeyCase{"KeypadEnterOnDeadIt", "Button2", Qt::Key_Enter, Qt::KeypadModifier, "Button2", "Button2"},
        KeyCase{"ShiftEnterOnDeadIt", "Button2", Qt::Key_Return, Qt::ShiftModifier, "", "Button2"},
        KeyCase{"CtrlEnterOnDeadIt", "Button2", Qt::Key_Return, Qt::ControlModifier, "", "Button2"},
        KeyCase{"AltEnterOnDeadIt", "Button2", Qt::Key_Return, Qt::AltModifier, "", "Button2"},
        KeyCase{"SpaceOnDeadIt", "Button2", Qt::Key_Space, None, "Button2", "Button2"},
        KeyCase{"EscapeOnDeadIt", "Button2", Qt::Key_Escape, None, "", "Button2"},
        KeyCase{"TabFromDeadIt", "Button2", Qt::Key_Tab, None, "", "Button3"},
        KeyCase{"BacktabFromDeadIt", "Button2", Qt::Key_Backtab, Qt::ShiftModifier, "", "Edit1"},
        KeyCase{"EnterOnBeepIt", "Button3", Qt::Key_Return, None, "Button3", "Button3"},
        KeyCase{"SpaceOnBeepIt", "Button3", Qt::Key_Space, None, "Button3", "Button3"},
        KeyCase{"EscapeOnBeepIt", "Button3", Qt::Key_Escape, None, "", "Button3"},
        KeyCase{"TabFromBeepIt", "Button3", Qt::Key_Tab, None, "", "Edit1"},
        KeyCase{"BacktabFromBeepIt", "Button3", Qt::Key_Backtab, Qt::ShiftModifier, "", "Button2"},
        KeyCase{"EnterInTextBox", "Edit1", Qt::Key_Return, None, "Button2", "Edit1"},
        KeyCase{"ShiftEnterInTextBox", "Edit1", Qt::Key_Return, Qt::ShiftModifier, "", "Edit1"},
        KeyCase{"SpaceInTextBox", "Edit1", Qt::Key_Space, None, "", "Edit1"},
        KeyCase{"EscapeInTextBox", "Edit1", Qt::Key_Escape, None, "", "Edit1"},
        KeyCase{"TabFromTextBox", "Edit1", Qt::Key_Tab, None, "", "Button2"},
        KeyCase{"BacktabFromTextBox", "Edit1", Qt::Key_Backtab, Qt::ShiftModifier, "", "Button3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The button that Enter would click has the heavy frame: the focused one, or both while the
// text box has the focus.
TEST_F(Window, HeavyFrameFollowsTheFocus)
{
    struct FrameCase {
        TWinControl* focus;
        bool deadItHeavy, beepItHeavy;
    };
    // Starts with Button3 because Button2 already has the focus when the window opens; this way
    // each step really moves it.
    for (const auto& [focus, deadItHeavy, beepItHeavy] :
         {FrameCase{Form1->Button3, false, true}, FrameCase{Form1->Edit1, true, true},
          FrameCase{Form1->Button2, true, false}}) {
        WidgetOf(*focus).setFocus(Qt::TabFocusReason);
        EXPECT_EQ(Button(Form1->Button2).isDefault(), deadItHeavy) << focus->Name;
        EXPECT_EQ(Button(Form1->Button3).isDefault(), beepItHeavy) << focus->Name;
    }
}

TEST_F(Window, TabIntoTheTextBoxSelectsItsText)
{
    WidgetOf(*Form1->Button3).setFocus();
    // The focus must arrive by a real Tab key: QLineEdit selects its text for the tab focus
    // reason, not for a plain setFocus().
    QTest::keyClick(&WidgetOf(*Form1->Button3), Qt::Key_Tab);
    auto& edit = static_cast<QLineEdit&>(WidgetOf(*Form1->Edit1));
    ASSERT_EQ(QApplication::focusWidget(), &edit);
    EXPECT_EQ(edit.selectedText(), "0/1000 Hertz");
}

// The text box draws its panel once for each look: in every state, and back in an earlier
// one, it looks as the application's style draws it afresh.
TEST_F(Window, TextBoxLooksAsTheStyleDrawsItInEveryState)
{
    auto& edit = static_cast<QLineEdit&>(WidgetOf(*Form1->Edit1));
    // QWidget::setStyle takes no ownership, so the box's own style survives the swap in
    // drawnAfresh and can be put back.
    QStyle* own = edit.style();
    const auto drawnAfresh = [&] {
        edit.setStyle(QApplication::style());
        const QImage image = edit.grab().toImage();
        edit.setStyle(own);
        return image;
    };
    const QImage unfocused = edit.grab().toImage();
    struct StateCase {
        const char* name;
        std::function<void()> enter;
    };
    // The steps build on one another: the box is still 30 pixels wider when it is disabled. The
    // list type is spelled out because nested braces with lambdas give the compiler nothing to
    // deduce from.
    for (const auto& [name, enter] : std::initializer_list<StateCase>{
             {"focused", [&] { edit.setFocus(); }},
             {"unfocused again", [&] { WidgetOf(*Form1->Button3).setFocus(); }},
             {"wider", [&] { edit.resize(edit.width() + 30, edit.height()); }},
             {"disabled", [&] { edit.setEnabled(false); }}}) {
        enter();
        EXPECT_EQ(edit.grab().toImage(), drawnAfresh()) << name;
    }
    // Undoes the last two steps, so the box must match the very first picture again, drawn by now
    // from a look it has had before.
    edit.setEnabled(true);
    edit.resize(edit.width() - 30, edit.height());
    EXPECT_EQ(edit.grab().toImage(), unfocused);
}

TEST(RingRect, GrowsTheButtonByTheMargin)
{
    Application->CreateForm(Form1);
    // For Button3: 8 - 5 = 3, 33 - 5 = 28, 8 + 121 + 5 = 134 and 33 + 25 + 5 = 63. Right and
    // bottom are exclusive. Button2's ring reaches 406, one pixel past the client width of 405.
    EXPECT_EQ(RingRect(Form1->Button3, 5), (TRect{3, 28, 134, 63}));
    EXPECT_EQ(RingRect(Form1->Button2, 5), (TRect{275, 28, 406, 63}));
    EXPECT_EQ(RingRect(Form1->Edit1, 0), (TRect{143, 33, 264, 54}));
    // This test has no fixture to clean up after it, so it frees the form that it created itself.
    Application->EndThreadsAndFreeForms();
}

TEST_F(Window, RingBlinksAroundTheButtonToPressNext)
{
    const QColor gray = Colour(clGray), lime = Colour(clLime), red = Colour(clRed);
    struct Tick {
        bool beeping;
        QColor beepIt, deadIt;
    };
    // BlinkOn starts false, and carries on across the change of state.
    const std::vector<Tick> ticks{{false, gray, gray}, {false, lime, gray}, {false, gray, gray},
                                  {false, lime, gray}, {true, gray, gray},  {true, gray, red},
                                  {true, gray, gray},  {false, lime, gray}, {false, gray, gray}};
    // BlinkOn flips on every tick whatever Beeping is, so even ticks are lit: tick 5 starts the
    // sweep in the dark phase and tick 6 shows red, while tick 8 is lime at once after the stop.
    // The button not to be pressed is painted grey on each tick, which clears a ring left lit
    // there.
    for (std::size_t n = 0; n < ticks.size(); ++n) {
        Beeping = ticks[n].beeping;
        Form1->Timer1Timer(Form1->Timer1);
        const QImage image = Grab();
        EXPECT_EQ(BeepItRing(image), ticks[n].beepIt) << "tick " << n + 1;
        EXPECT_EQ(DeadItRing(image), ticks[n].deadIt) << "tick " << n + 1;
    }
    // No worker runs here; the flag alone was set, and a later test must not find a sweep that
    // seems to be running.
    Beeping = false;
}

TEST_F(Window, RingIsFivePixelsWideAndStaysThroughARepaint)
{
    Form1->Timer1Timer(Form1->Timer1);
    Form1->Timer1Timer(Form1->Timer1); // on
    // A full repaint would wipe a ring drawn only once on the window, so the ring has to be part
    // of what the form repaints.
    WidgetOf(*Form1).repaint();
    const QImage image = Grab();
    const QColor lime = Colour(clLime), gray = Colour(clGray);
    struct Probe {
        int x, y;
        bool inRing;
    };
    // The ring covers x 3 to 133 and y 28 to 62, the button x 8 to 128 and y 33 to 57. Each pair
    // of probes straddles an outer edge or lies at both ends of one side's five pixels.
    for (const auto& [x, y, inRing] : {Probe{2, 45, false}, Probe{3, 45, true}, Probe{7, 45, true},
                                       Probe{130, 45, true}, Probe{133, 45, true}, Probe{134, 45, false},
                                       Probe{60, 27, false}, Probe{60, 28, true}, Probe{60, 32, true},
                                       Probe{60, 62, true}, Probe{60, 63, false}}) {
        EXPECT_EQ(image.pixelColor(x, y) == lime, inRing) << x << "," << y;
        // For the probes above and below the button, at x = 60, it is enough that they are not
        // lime.
        if (!inRing && !(x > 7 && x < 130)) {
            EXPECT_EQ(image.pixelColor(x, y), gray) << x << "," << y;
        }
    }
    EXPECT_NE(image.pixelColor(8, 45), lime) << "the button covers the inside";
}

TEST_F(Window, TicksMissedWhileTheWindowIsBusyAreNotMadeUp)
{
    int ticks = 0;
    Form1->Timer1->OnTimer = [&](TObject*) { ++ticks; };
    Form1->Timer1->SetEnabled(true);
    // Blocks this thread without serving events, so the ticks due at about 300, 600 and 900 ms
    // cannot be delivered in the meantime.
    Sleep(1000); // three ticks fall due meanwhile
    ASSERT_TRUE(ProcessUntil([&] { return ticks > 0; }, 1000)) << "the tick that fell due comes";
    // Gives made-up ticks 100 ms to turn up, and ends before the next regular one, due about 1200
    // ms after the start.
    ProcessUntil([] { return false; }, 100);
    EXPECT_EQ(ticks, 1) << "the other missed ticks are not made up";
}

} // namespace

namespace {

// Run with QT_SCALE_FACTOR=2: the window doubles in device pixels, and the ring stays sharp.
TEST_F(Window, AtScaleTwoRingsAreTenDevicePixelsWide)
{
    // The scale is fixed when the application starts, so the test cannot set it and skips itself
    // in an ordinary run.
    if (WidgetOf(*Form1).devicePixelRatioF() != 2)
        GTEST_SKIP() << "needs QT_SCALE_FACTOR=2";
    Form1->Timer1Timer(Form1->Timer1);
    Form1->Timer1Timer(Form1->Timer1); // on
    const QImage image = Grab();
    ASSERT_EQ(image.size(), QSize(810, 130));
    const QColor lime = Colour(clLime);
    int ringPixels = 0;
    // Row 90 is logical row 45, through the middle of Button3. The left side of its ring, logical
    // x 3 to 7, becomes device x 6 to 15; a blurred edge would leave fewer than ten exactly lime
    // pixels.
    for (int x = 0; x < 30; ++x)
        ringPixels += image.pixelColor(x, 90) == lime;
    EXPECT_EQ(ringPixels, 10);
    EXPECT_EQ(image.pixelColor(5, 90), Colour(clGray));
    EXPECT_EQ(image.pixelColor(6, 90), lime);
    EXPECT_EQ(image.pixelColor(15, 90), lime);
    EXPECT_NE(image.pixelColor(16, 90), lime);
}

} // namespace
