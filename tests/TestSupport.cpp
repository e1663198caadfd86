#include "TestSupport.h"

#include "Forms.h"
#include "ControlsInternal.h"
#include "Unit1.h"

#include <QApplication>
#include <QBackingStore>
#include <QAbstractButton>
#include <QLineEdit>
#include <QProgressBar>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

std::string Shown(const TEdit& Edit)
{
    return static_cast<QLineEdit&>(WidgetOf(Edit)).text().toStdString();
}

int Shown(const TProgressBar& Bar)
{
    return static_cast<QProgressBar&>(WidgetOf(Bar)).value();
}

bool ProcessUntil(const std::function<bool()>& Done, int Limit)
{
    // Done is tested before the clock, so a condition that already holds succeeds even with a
    // Limit of 0. A slow event handler can overrun Limit, since the time is checked only between
    // rounds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Limit);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

Watchdog::Watchdog(std::string What, std::chrono::milliseconds Limit)
    : thread_([this, What = std::move(What), Limit] {
          std::unique_lock lock(mutex_);
          // The predicate covers a destructor that sets done_ before this thread starts to wait:
          // the wait then returns at once.
          if (!over_.wait_for(lock, Limit, [this] { return done_; })) {
              std::fprintf(stderr, "still waiting after %.1f s: %s\n", Limit.count() / 1000.0, What.c_str());
              // _Exit skips destructors and exit handlers, which could block on the very thread
              // that hangs.
              std::_Exit(1);
          }
      })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    // The join follows in the destructor of thread_, which is declared last and so goes before the
    // mutex and condition it uses.
    over_.notify_all();
}

std::string CurrentTestName()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(test->test_suite_name()) + "." + test->name();
}

QImage OnScreen(const QRect& Place)
{
    QWidget& window = WidgetOf(*Form1);
    QPaintDevice* device = window.backingStore()->paintDevice();
    EXPECT_EQ(device->devType(), QInternal::Image);
    const auto& screen = static_cast<const QImage&>(*device);
    const qreal ratio = window.devicePixelRatioF();
    return screen.copy(QRect(Place.topLeft() * ratio, Place.size() * ratio)).convertToFormat(QImage::Format_RGB32);
}

WatchedTest::WatchedTest(std::chrono::milliseconds Limit) : watch_(CurrentTestName(), Limit) {}

void WithMainForm::SetUp()
{
    if (wholeTestLimit_)
        wholeTest_.emplace(CurrentTestName(), *wholeTestLimit_);
    Application->CreateForm(Form1);
    Form1->Timer1->SetEnabled(false);
}

void WithMainForm::TearDown()
{
    {
        Watchdog watch("ending the threads and freeing the forms", std::chrono::seconds(2));
        Application->EndThreadsAndFreeForms();
    }
    wholeTest_.reset();
}

std::int64_t RecordingTones::Play(int Frequency, int Duration)
{
    std::lock_guard lock(mutex_);
    played_.emplace_back(Frequency, Duration);
    return std::int64_t(played_.size());
}

std::vector<std::pair<int, int>> RecordingTones::Played() const
{
    std::lock_guard lock(mutex_);
    return played_;
}

std::int64_t HeldTones::Play(int Frequency, int /*Duration*/)
{
    std::unique_lock lock(mutex_);
    started_.push_back(Frequency);
    const auto tone = std::int64_t(started_.size());
    const bool fails = int(started_.size()) == failing_;
    mostAtOnce_ = std::max(mostAtOnce_, ++playing_);
    changed_.notify_all();
    if (holding_ && Frequency >= holdFrom_) {
        const int release = releases_ + 1;
        changed_.wait(lock, [&] { return releases_ >= release || !holding_; });
    }
    --playing_;
    if (fails)
        throw std::runtime_error("the tone failed");
    return tone;
}

std::vector<int> HeldTones::Started() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

int HeldTones::MostAtOnce() const
{
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
}

bool HeldTones::WaitForStarts(std::size_t Count)
{
    return ProcessUntil([&] {
        std::lock_guard lock(mutex_);
        return started_.size() >= Count;
    });
}

void HeldTones::Release()
{
    std::lock_guard lock(mutex_);
    ++releases_;
    changed_.notify_all();
}

void HeldTones::ReleaseForGood()
{
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
}

std::optional<SeenBox> BoxShownBy(const std::function<void()>& Action, const std::function<void()>& WhileOpen)
{
    std::optional<SeenBox> seen;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(window);
            if (!box || !box->isVisible())
                continue;
            seen = SeenBox{box->windowTitle().toStdString(), box->text().toStdString(),
                           box->icon() == QMessageBox::Critical};
            // Stopped first, as WhileOpen may handle events and a further tick would re-enter this
            // handler.
            watch.stop();
            if (WhileOpen)
                WhileOpen();
            box->button(QMessageBox::Ok)->click();
            return;
        }
    });
    watch.start();
    // A modal box runs its own event loop inside Action, and the timer fires there.
    Action();
    return seen;
}

// The program's windows open on the offscreen display, so that the tests need no X server.
int main(int argc, char** argv)
{
    // Qt reads the variable when the application object is constructed, so it has to be set before
    // that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    Application->Initialize(argc, argv);
    const int result = RUN_ALL_TESTS();
    Application->Shutdown();
    return result;
}
