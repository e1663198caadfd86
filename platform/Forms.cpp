#include "Forms.h"

#include "CommandLine.h"
#include "ControlsInternal.h"
#include "DesktopBuses.h"
#include "Dialogs.h"
#include "DialogsInternal.h"
#include "GraphicsInternal.h"
#include "Immortal.h"
#include "ProcessEnding.h"
#include "Windows.h"
#include "WindowsInternal.h"

#include <QAbstractNativeEventFilter>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

// The window of a form: it shows the form's canvas beneath the controls and gives the
// keyboard the meaning it has in the form's definition.
class FormWindow : public QWidget {
public:
    explicit FormWindow(TForm& Form) : form_(Form)
    {
        setAttribute(Qt::WA_OpaquePaintEvent); // the canvas covers the window
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { ShowDefaultFrames(now); });
    }

    std::vector<TWinControl*> tabOrder; // the controls that take the focus, in tab order
    std::vector<TButton*> buttons;      // in the order of the definition

    void ShowDefaultFrames(QWidget* focus)
    {
        if (!focus || focus->window() != this)
            return;
        const bool onButton = std::ranges::any_of(buttons, [&](TButton* b) { return &WidgetOf(*b) == focus; });
        for (TButton* button : buttons)
            button->ShowAsDefault(&WidgetOf(*button) == focus || (!onButton && button->Default));
    }

protected:
    // Closing the main window ends the program, even while a message box is open.
    void closeEvent(QCloseEvent* event) override
    {
        QWidget::closeEvent(event);
        if (&form_ == Application->MainForm())
            QCoreApplication::quit();
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).drawImage(QPoint(0, 0), SurfaceOf(*form_.Canvas));
    }

    // Enter without Shift, Ctrl or Alt clicks the focused button, or else the first
    // default button.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        if (key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))
            return true;
        auto focused = std::ranges::find_if(buttons, [&](TButton* b) { return &WidgetOf(*b) == watched; });
        if (focused != buttons.end()) {
            (*focused)->Click();
        } else if (auto first = std::ranges::find_if(buttons, &TButton::Default); first != buttons.end()) {
            (*first)->Click();
        }
        return true;
    }

private:
    TForm& form_;
};

namespace {

// Fonts that the form was laid out with may be known to the system only as Wine's copies.
QString FontFamily(const std::string& name)
{
    const QString family = QString::fromStdString(name);
    if (QFontDatabase::hasFamily(family))
        return family;
    const QString wineCopy = "/usr/share/wine/fonts/" + family.toLower() + ".ttf";
    if (!QFile::exists(wineCopy))
        return family;
    const QStringList added = QFontDatabase::applicationFontFamilies(QFontDatabase::addApplicationFont(wineCopy));
    return added.isEmpty() ? family : added.front();
}

// A title bar and nothing else in it but what the border icons add.
Qt::WindowFlags FrameFlags(TFormBorderStyle style)
{
    switch (style) {
    case bsDialog:
        return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    }
    return {};
}

Qt::WindowFlags FrameFlags(TBorderIcons icons)
{
    switch (icons) {
    case biSystemMenu:
        return Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    return {};
}

// A form's window is a window to a screen reader, not the filler a plain widget would be.
QAccessibleInterface* FormAccessible(const QString&, QObject* object)
{
    auto* window = dynamic_cast<FormWindow*>(object);
    return window ? new QAccessibleWidget(window, QAccessible::Window) : nullptr;
}

} // namespace

TForm::TForm()
    : TWinControl(std::make_unique<FormWindow>(*this)),
      Canvas(std::make_unique<TCanvas>(Widget())),
      window_(static_cast<FormWindow&>(Widget()))
{
}

TForm::~TForm()
{
    // The controls go before the window; it must not look at them meanwhile.
    window_.buttons.clear();
    window_.tabOrder.clear();
}

void TForm::Apply(const TFormSettings& Settings)
{
    Name = Settings.Name;
    window_.setObjectName(QString::fromStdString(Settings.Name));
    window_.setWindowTitle(QString::fromStdString(Settings.Caption));
    window_.setWindowFlags(FrameFlags(Settings.BorderStyle) | FrameFlags(Settings.BorderIcons));
    window_.setFixedSize(Settings.ClientWidth, Settings.ClientHeight);
    window_.move(Settings.Left, Settings.Top);
    QPalette palette = window_.palette();
    palette.setColor(QPalette::Window, ToQColor(Settings.Color));
    window_.setPalette(palette);
    QFont font(FontFamily(Settings.Font.Name));
    font.setPixelSize(std::abs(Settings.Font.Height));
    window_.setFont(font);
}

void TForm::ComponentsLoaded()
{
    for (const auto& component : Components()) {
        if (auto* control = dynamic_cast<TWinControl*>(component.get())) {
            WidgetOf(*control).setObjectName(QString::fromStdString(control->Name));
            if (WidgetOf(*control).focusPolicy() & Qt::TabFocus)
                window_.tabOrder.push_back(control);
            WidgetOf(*control).installEventFilter(&window_);
        }
        if (auto* button = dynamic_cast<TButton*>(component.get()))
            window_.buttons.push_back(button);
    }
    std::ranges::stable_sort(window_.tabOrder, {}, &TWinControl::TabOrder);
    for (std::size_t i = 1; i < window_.tabOrder.size(); ++i)
        QWidget::setTabOrder(&WidgetOf(*window_.tabOrder[i - 1]), &WidgetOf(*window_.tabOrder[i]));
}

void TForm::Show()
{
    if (!window_.tabOrder.empty()) {
        QWidget& first = WidgetOf(*window_.tabOrder.front());
        first.setFocus(Qt::ActiveWindowFocusReason);
        window_.ShowDefaultFrames(&first);
    }
    window_.show();
    window_.activateWindow();
}

namespace {

// The application object lives until the process ends and is never destroyed: were it
// destroyed at exit, after the toolkit's own teardown (the toolkit calls exit when it loses
// its display), it would tear down widgets whose toolkit is gone.
Immortal<TApplication> immortal;

TApplication& theApplication = immortal.object;

// A main window that another client destroys (XDestroyWindow, xdotool windowclose) ends the
// program as closing it does.
class DestroyedWindowWatch : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY)
            return false;
        const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
        const TForm* main = Application->MainForm();
        if (main && WidgetOf(*main).internalWinId() == destroyed->window)
            QCoreApplication::quit();
        return false;
    }
};

// X11 task bars and title bars show a window's own icon (_NET_WM_ICON): the one installed
// in the hicolor icon theme, or where it has none (an uninstalled build, a prefix outside
// the data directories), the PNG built into the program. The file is looked up in the data
// directories rather than through Qt's theme loader, which keeps the theme's cache open to
// the end: a descriptor that a process started with few of them needs for the
// accessibility bus.
void SetWindowIcon()
{
    const QString installed = QStandardPaths::locate(
        QStandardPaths::GenericDataLocation, "icons/hicolor/48x48/apps/" + QGuiApplication::desktopFileName() + ".png");
    QApplication::setWindowIcon(QIcon(installed.isEmpty() ? ":/icons/example.valdorn.Chirpomat.png" : installed));
}

std::string ExecutableFile()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

} // namespace

TApplication* const Application = &theApplication;

std::string ApplicationTitleOf(const std::string& ExecutablePath)
{
    std::string title = ExecutablePath.substr(ExecutablePath.find_last_of('/') + 1);
    title = title.substr(0, title.find('.'));
    for (std::size_t i = 1; i < title.size(); ++i)
        title[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[i])));
    return title;
}

TApplication::TApplication() = default;

TApplication::~TApplication() = default;

void TApplication::Initialize(int& Argc, char** Argv)
{
    // X's shared-memory images cost a round trip per paint for the small areas the window
    // repaints; plain ones are cheaper. The toolkit's own event loop wakes more cheaply than
    // GLib's, which nothing in the program needs. Both unless the user says otherwise.
    setenv("QT_XCB_NO_MITSHM", "1", 0);
    setenv("QT_NO_GLIB", "1", 0);
    Title = ApplicationTitleOf(Argc > 0 && *Argv[0] ? Argv[0] : ExecutableFile());
    NameTheProgram(Title);
    const TDisplaysAsked displays = ReadCommandLine(Argc, Argv);
    LeaveOutSilentBuses();
    WatchToolkitStart(displays.X, displays.Wayland);
    toolkit_ = std::make_unique<QApplication>(Argc, Argv);
    ToolkitStarted();
    QApplication::setApplicationName(QString::fromStdString(Title));
    QAccessible::installFactory(FormAccessible);
    // Wayland compositors find the program's icon and name through its desktop entry.
    QGuiApplication::setDesktopFileName("example.valdorn.Chirpomat");
    ApplicationHandleException = [this](const std::exception_ptr& error) { ShowException(error); };
    MessageBoxOwner = [this] { return TMessageBoxOwner{Title, MainForm() ? &WidgetOf(*MainForm()) : nullptr}; };
    windowWatch_ = std::make_unique<DestroyedWindowWatch>();
    toolkit_->installNativeEventFilter(windowWatch_.get());
    endingSignals_ = std::make_unique<TEndingSignals>();
}

void TApplication::Created(std::unique_ptr<TForm> Form)
{
    TForm& form = *Form;
    forms_.push_back(std::move(Form));
    CallEvent(form.OnCreate, &form);
}

void TApplication::Run()
{
    if (TForm* main = MainForm())
        main->Show();
    // Once the window is up: reading the icon looks through the toolkit's image plugins,
    // a millisecond that the window need not wait for; task bars take the icon as it comes.
    QTimer::singleShot(0, PrepareSound);
    QTimer::singleShot(0, SetWindowIcon);
    QApplication::exec();
    if (endingSignals_)
        endingSignals_->EventLoopEnded();
    EndIfDisplayLost();
    const int signal = endingSignals_ ? endingSignals_->Caught() : 0;
    Shutdown();
    EndBySignal(signal);
}

void TApplication::EndThreadsAndFreeForms()
{
    TThread::ReleaseAll();
    while (!forms_.empty())
        forms_.pop_back();
}

void TApplication::Shutdown()
{
    EndThreadsAndFreeForms();
    EndSound();
    windowWatch_.reset();
    endingSignals_.reset();
    ToolkitEnding();
    toolkit_.reset();
}

void TApplication::ShowException(const std::exception_ptr& Error)
{
    try {
        std::rethrow_exception(Error);
    } catch (const EAbort&) {
        // silent by design
    } catch (const std::exception& error) {
        ShowError(error.what());
    } catch (...) {
        ShowError("Unbekannter Fehler");
    }
}
