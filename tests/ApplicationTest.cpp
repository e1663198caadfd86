// What the application object does with an exception that escapes an event handler.
#include "TestSupport.h"
#include "Unit1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLoggingCategory>

namespace {

class Handlers : public WithMainForm {};

TEST_F(Handlers, ExceptionIsReportedInAnErrorBoxAndTheProgramGoesOn)
{
    Form1->Button3->OnClick = [](TObject*) { throw Exception("Ungültiger Wert"); };
    const auto box = BoxShownBy([] { Form1->Button3->Click(); });
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->ErrorIcon);
    EXPECT_EQ(box->Text, "Ungültiger Wert");
    EXPECT_EQ(box->Title, Application->Title);

    // The other handlers still work, and the failing one can be called again.
    const auto refusal = BoxShownBy([] { Form1->Button2->Click(); });
    ASSERT_TRUE(refusal);
    EXPECT_FALSE(refusal->ErrorIcon);
    EXPECT_TRUE(BoxShownBy([] { Form1->Button3->Click(); }));
}

TEST_F(Handlers, TimerGoesOnAfterItsHandlerFailed)
{
    int ticks = 0;
    Form1->Timer1->OnTimer = [&](TObject*) {
        if (++ticks == 1)
            throw std::runtime_error("kaputt");
    };
    Form1->Timer1->SetInterval(10);
    Form1->Timer1->SetEnabled(true);
    const auto box = BoxShownBy([&] { ProcessUntil([&] { return ticks >= 3; }); });
    ASSERT_TRUE(box);
    EXPECT_EQ(box->Text, "kaputt");
    EXPECT_GE(ticks, 3);
}

TEST_F(Handlers, AbortIsSilent)
{
    Form1->Button3->OnClick = [](TObject*) { throw EAbort("quietly"); };
    EXPECT_FALSE(BoxShownBy([] { Form1->Button3->Click(); }));
}

TEST(Title, IsTheExecutableNameUpToItsFirstFullStopInLowerCase)
{
    struct Case {
        const char* path;
        const char* title;
    };
    for (const auto& [path, title] : {Case{"/usr/bin/chirpomat", "chirpomat"}, Case{"CHIRPOMAT", "Chirpomat"},
                                      Case{"./Chirp.Omat.exe", "Chirp"}, Case{"/opt/x/tone.sweep", "tone"},
                                      Case{"aBc", "abc"}})
        EXPECT_EQ(ApplicationTitleOf(path), title) << path;
    EXPECT_EQ(Application->Title, "chirpomat_tests");
}

// Qt 6.11's accessibility bridge warns about a call it does not implement whenever a screen
// reader reads the window; that one warning is not said, and the bridge's others are.
TEST(ToolkitMessages, AnUnansweredAccessibilityCallIsNotSaid)
{
    const QLoggingCategory atspi("qt.accessibility.atspi");
    testing::internal::CaptureStderr();
    qCWarning(atspi, "AtSpiAdaptor::applicationInterface does not implement \"GetApplicationBusAddress\" "
                     "\"/org/a11y/atspi/accessible/root\"");
    qCWarning(atspi, "Could not find accessible on path: \"/org/a11y/atspi/accessible/9\"");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, testing::Not(testing::HasSubstr("does not implement")));
    EXPECT_THAT(said, testing::HasSubstr("Could not find accessible on path"));
}

} // namespace
