#include "Dialogs.h"

#include "ControlsInternal.h"
#include "DialogsInternal.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QScreen>

#include <algorithm>
#include <vector>

std::function<TMessageBoxOwner()> MessageBoxOwner;

namespace {

// Stands in the middle of the screen rather than over its parent.
class CentredBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        move(screen->geometry().center() - rect().center());
    }
};

// While a box is open the main window takes no input; a click on it brings the box to the
// front. The toolkit's own modality would also refuse the window's close request, and
// closing the main window must end the program even then.
class InputBlock : public QObject {
public:
    InputBlock(QWidget* window, QWidget& box) : window_(window), box_(box)
    {
        open.push_back(this);
        qApp->installEventFilter(this);
    }
    ~InputBlock() override
    {
        qApp->removeEventFilter(this);
        std::erase(open, this);
    }

    // The innermost block of Widget's window, if a box blocks it.
    static InputBlock* Of(const QWidget& Widget)
    {
        const auto found = std::find_if(open.rbegin(), open.rend(),
                                        [&](const InputBlock* block) { return block->window_ && Widget.window() == block->window_; });
        return found == open.rend() ? nullptr : *found;
    }

    void BringBoxToFront()
    {
        box_.raise();
        box_.activateWindow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!window_ || !widget || widget->window() != window_ || !IsUserInput(*event))
            return false;
        if (event->type() == QEvent::MouseButtonPress)
            BringBoxToFront();
        return true;
    }

private:
    static inline std::vector<InputBlock*> open; // the blocks of the boxes that are open, innermost last
    QWidget* window_;
    QWidget& box_;
};

void ShowBox(QMessageBox::Icon icon, const std::string& text)
{
    const TMessageBoxOwner owner = MessageBoxOwner ? MessageBoxOwner() : TMessageBoxOwner{};
    QWidget* window = owner.Window;
    CentredBox box(icon, QString::fromStdString(owner.Title), QString::fromStdString(text), QMessageBox::Ok, window);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.setWindowModality(Qt::NonModal);
    InputBlock block(window, box);
    QEventLoop untilDismissed;
    QObject::connect(&box, &QMessageBox::finished, &untilDismissed, &QEventLoop::quit);
    box.show();
    box.activateWindow(); // the keyboard goes to the box, as it would to a modal one
    untilDismissed.exec(); // also ends when the application quits
}

} // namespace

void ShowMessage(const std::string& Text)
{
    ShowBox(QMessageBox::NoIcon, Text);
}

void ShowError(const std::string& Text)
{
    ShowBox(QMessageBox::Critical, Text);
}

bool RefuseWhileBoxOpen(const QWidget& Widget)
{
    InputBlock* block = InputBlock::Of(Widget);
    if (block)
        block->BringBoxToFront();
    return block != nullptr;
}
