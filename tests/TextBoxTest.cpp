// What the window shows of the reading and the bar through whole sweeps: pixel for pixel
// what the plain controls show when Qt draws them afresh. The window's pixels are read from
// what its repaints left on the screen, not drawn again for the test.
#include "ControlsInternal.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class Readings : public WithMainForm {
protected:
    using WithMainForm::WithMainForm;

    void SetUp() override
    {
        WithMainForm::SetUp();
        Form1->Show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&WidgetOf(*Form1)));
        // A plain line edit in the text box's place, never shown: Qt's own drawing of it.
        plain = std::make_unique<QLineEdit>(&WidgetOf(*Form1));
        plain->hide();
        plain->setGeometry(Box().geometry());
    }
    void TearDown() override
    {
        plain.reset();
        WithMainForm::TearDown();
    }

    static QLineEdit& Box() { return static_cast<QLineEdit&>(WidgetOf(*Form1->Edit1)); }
    static QWidget& Bar() { return WidgetOf(*Form1->ProgressBar1); }

    // What the window's repaints left where Control is, in device pixels.
    static QImage OnScreen(const QWidget& Control) { return ::OnScreen(Control.geometry()); }

    // Drawn painted afresh over the canvas at Place, in device pixels.
    static QImage Afresh(QWidget& Drawn, const QRect& Place)
    {
        const qreal ratio = WidgetOf(*Form1).devicePixelRatioF();
        QImage image = SurfaceOf(*Form1->Canvas)
                           .copy(QRect(Place.topLeft() * ratio, Place.size() * ratio))
                           .convertToFormat(QImage::Format_RGB32);
        image.setDevicePixelRatio(ratio);
        QPainter(&image).drawPixmap(0, 0, Drawn.grab());
        image.setDevicePixelRatio(1);
        return image;
    }

    // Shows a reading as the sweep does, then compares. Returns whether all was the same.
    bool ShowAndCompare(int Value, const std::string& Text)
    {
        Form1->Edit1->SetText(Text);
        Form1->Edit1->Refresh();
        Form1->ProgressBar1->SetPosition(Value);
        return Compare(Text);
    }

    bool Compare(const std::string& Text)
    {
        const bool focused = Box().hasFocus();
        QImage box;
        if (focused) {
            // A focused box is a plain line edit, which Qt draws: its cursor included.
            EXPECT_EQ(Box().echoMode(), QLineEdit::Normal) << Text;
            box = Afresh(Box(), Box().geometry());
        } else {
            plain->setText(QString::fromStdString(Text));
            box = Afresh(*plain, Box().geometry());
        }
        const bool boxSame = OnScreen(Box()) == box;
        const bool barSame = OnScreen(Bar()) == Afresh(Bar(), Bar().geometry());
        EXPECT_TRUE(boxSame) << "the text box, " << (focused ? "focused" : "unfocused") << ", reading " << Text;
        EXPECT_TRUE(barSame) << "the bar, at reading " << Text;
        EXPECT_EQ(Shown(*Form1->Edit1), Text);
        return boxSame && barSame;
    }

    // Every reading of a sweep; the focus goes to the text box at reading FocusFrom and
    // away again at FocusUntil. Each stretch of readings is watched for a hang on its own:
    // a whole sweep, compared reading by reading, takes long under a sanitizer.
    void Sweep(int FocusFrom = 0, int FocusUntil = 0)
    {
        constexpr int Stretch = 250;
        std::optional<Watchdog> watch;
        for (int f = 1; f <= 5000; ++f) {
            if (f % Stretch == 1) {
                watch.reset();
                watch.emplace("readings " + std::to_string(f) + " to " + std::to_string(f + Stretch - 1) +
                                  " of a sweep in " + CurrentTestName(),
                              std::chrono::seconds(20));
            }
            if (f == FocusFrom)
                Box().setFocus();
            if (f == FocusUntil)
                WidgetOf(*Form1->Button3).setFocus();
            if (!ShowAndCompare(2 * f, std::to_string(2 * f) + " / 10000 Hertz"))
                return;
        }
    }

    void StopSweep()
    {
        Beeping = true;
        Form1->Button2Click(Form1->Button2);
        Compare(Reset);
    }

    std::unique_ptr<QLineEdit> plain;
};

// The sweeps of these tests watch their stretches of readings, not the whole.
class ReadingsOfSweeps : public Readings {
protected:
    ReadingsOfSweeps() : Readings(std::nullopt) {}
};

TEST_F(ReadingsOfSweeps, ShowAsThePlainControlsDrawThemThroughTwoSweeps)
{
    WidgetOf(*Form1->Button3).setFocus(); // as after a click on Beep It
    Sweep();
    StopSweep();
    Sweep(1000, 3000);
    StopSweep();
}

// Whatever a user, the desktop or a screen reader does to the box makes it a plain line
// edit again, drawn by Qt, with the reading it shows; the next reading is drawn as before.
TEST_F(Readings, AnythingButANewReadingMakesTheBoxPlainAgain)
{
    QLineEdit& box = Box();
    struct UseCase {
        const char* name;
        std::function<void()> use;
        std::function<void()> undo;
    };
    const std::initializer_list<UseCase> uses{
        {"a mouse press", [&] { QTest::mousePress(&box, Qt::LeftButton); },
         [&] { QTest::mouseRelease(&box, Qt::LeftButton); WidgetOf(*Form1->Button3).setFocus(); }},
        {"the mouse moving over it", [&] { QTest::mouseMove(&box, QPoint(10, 10)); }, [] {}},
        {"a key", [&] { QTest::keyClick(&box, Qt::Key_Home); }, [] {}},
        {"the focus", [&] { box.setFocus(); }, [] { WidgetOf(*Form1->Button3).setFocus(); }},
        {"a font", [&] { box.setFont(QFont(box.font().family(), 14)); }, [&] { box.setFont({}); }},
        {"a palette", [&] { QPalette p = box.palette(); p.setColor(QPalette::Text, Qt::darkRed); box.setPalette(p); },
         [&] { box.setPalette({}); }},
        {"a style", [&] { box.setStyle(QApplication::style()); }, [] {}},
        {"being disabled", [&] { box.setEnabled(false); }, [&] { box.setEnabled(true); }},
        {"a screen reader", [] { QAccessible::setActive(true); }, [] { QAccessible::setActive(false); }},
    };
    WidgetOf(*Form1->Button3).setFocus();
    int value = 10;
    for (const auto& [name, use, undo] : uses) {
        SCOPED_TRACE(name);
        value += 7;
        const std::string reading = std::to_string(value) + " / 10000 Hertz";
        ShowAndCompare(value, reading);
        ASSERT_EQ(box.echoMode(), QLineEdit::NoEcho) << "the box draws the reading itself";
        use();
        ProcessUntil([] { return false; }, 20);
        EXPECT_EQ(box.echoMode(), QLineEdit::Normal);
        EXPECT_EQ(OnScreen(box), Afresh(box, box.geometry()));
        EXPECT_EQ(box.text().toStdString(), reading);
        undo();
        ProcessUntil([] { return false; }, 20);
        ShowAndCompare(value + 1, std::to_string(value + 1) + " / 10000 Hertz");
    }
}

// Run with QT_SCALE_FACTOR=2.
TEST_F(ReadingsOfSweeps, AtScaleTwoShowAsThePlainControlsDrawThem)
{
    if (WidgetOf(*Form1).devicePixelRatioF() != 2)
        GTEST_SKIP() << "needs QT_SCALE_FACTOR=2";
    WidgetOf(*Form1->Button3).setFocus();
    Sweep();
    StopSweep();
    Sweep(1000, 3000);
    StopSweep();
}

} // namespace
