#include "Forms.h"

#include "Dialogs.h"
#include "Internal.h"
#include "Windows.h"

#include <QAbstractNativeEventFilter>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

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
    : TWinControl(nullptr, std::make_unique<FormWindow>(*this)),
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

// Descriptors 0, 1 and 2 that the program was started without are opened on /dev/null, so
// that no message can land in whatever file or socket would take their number. A
// constructor of the first priority a program may use runs before every static initializer
// of ours, which all have the default, last priority (the eventfd of the thread hand-off is
// one of them); only the libraries' own come earlier, and they open nothing that stays.
[[gnu::constructor(101)]] void OpenMissingStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY); // the lowest free number: fd
    }
}

// The application object lives until the process ends and is never destroyed: were it
// destroyed at exit, after the toolkit's own teardown (the toolkit calls exit when it loses
// its display), it would tear down widgets whose toolkit is gone.
union Immortal {
    Immortal() : application() {}
    ~Immortal() {}
    TApplication application;
} immortal;

TApplication& theApplication = immortal.application;

// Qt's own options, which QApplication takes out of the command line. They are known here
// so that they are not taken for mistakes before there is a QApplication to take them.
constexpr const char* ToolkitOptionsWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry",
    "qwindowicon", "icon", "qwindowtitle", "title", "session", "display", "name", "visual",
    "style", "stylesheet", "qmljsdebugger"};
constexpr const char* ToolkitFlags[] = {"reverse", "testability", "widgetcount", "nograb", "dograb"};

std::string xDisplay;       // the X display asked for: -display, or else DISPLAY
std::string waylandDisplay; // WAYLAND_DISPLAY, or the compositor's default

std::string Environment(const char* name, const std::string& unset)
{
    const char* value = std::getenv(name);
    return value && *value ? value : unset;
}

[[noreturn]] void Fail(int code, const std::string& line)
{
    std::fprintf(stderr, "%s: %s\n", theApplication.Title.c_str(), line.c_str());
    std::exit(code);
}

// The command line as a mistake is typed, for the message that names it.
std::string AsTyped(const QString& name, const QStringList& arguments)
{
    for (const QString& argument : arguments.sliced(1)) {
        const QString bare = argument.section('=', 0, 0);
        if (bare.startsWith('-') && QStringView(bare).mid(bare.startsWith("--") ? 2 : 1) == name)
            return bare.toStdString();
    }
    return name.toStdString();
}

// Answers --help and --version, and ends the process on a mistake, all before the toolkit
// looks for a display.
void ReadCommandLine(int argc, char** argv)
{
    QStringList arguments{QString::fromStdString(theApplication.Title)};
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription("Plays a rising tone from 1 Hz to 5000 Hz in a small window.\n"
                                     "Qt's own options, such as -display, -platform and -style, apply as well.");
    const QCommandLineOption help({"h", "help"}, "Shows this help and exits.");
    const QCommandLineOption version({"v", "version"}, "Shows the program's version and exits.");
    parser.addOptions({help, version});
    for (const char* name : ToolkitOptionsWithValue) {
        QCommandLineOption option(name, "", "value");
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : ToolkitFlags) {
        QCommandLineOption option(name, "");
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    const std::string tryHelp = "\nTry '" + theApplication.Title + " --help'.";
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            Fail(2, "unknown option '" + AsTyped(unknown.front(), arguments) + "'" + tryHelp);
        QString error = parser.errorText(); // "Missing value after '-display'."
        error[0] = error[0].toLower();
        Fail(2, error.chopped(error.endsWith('.') ? 1 : 0).toStdString() + tryHelp);
    }
    if (!parser.positionalArguments().isEmpty())
        Fail(2, "unexpected argument '" + parser.positionalArguments().front().toStdString() + "'" + tryHelp);
    if (parser.isSet(help)) {
        // Without a QApplication yet, Qt writes a placeholder for the program's name.
        const QString usage = parser.helpText().replace("<executable_name>", QString::fromStdString(theApplication.Title));
        std::fputs(usage.toStdString().c_str(), stdout);
        std::exit(0);
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", theApplication.Title.c_str(), APPLICATION_VERSION);
        std::exit(0);
    }
    xDisplay = parser.isSet("display") ? parser.value("display").toStdString() : Environment("DISPLAY", "");
    waylandDisplay = Environment("WAYLAND_DISPLAY", "wayland-0");
}

// What the toolkit said while it looked for its platform plugin.
std::string missingPlugin; // asked for, but not there
std::string failedPlugin;  // there, but could not open its display

std::string Quoted(const QString& message, const char* before)
{
    const QRegularExpression pattern(QString(before) + " \"([^\"]*)\"");
    return pattern.match(message).captured(1).toStdString();
}

// The toolkit's failure to start, in one line that names what was asked for.
[[noreturn]] void CannotStart(const QString& fatal)
{
    if (!missingPlugin.empty()) {
        const QString available = QRegularExpression("Available platform plugins are: ([^.\\n]*)").match(fatal).captured(1);
        Fail(1, "the platform plugin \"" + missingPlugin + "\" cannot be loaded (available: " +
                    available.toStdString() + ")");
    }
    if (failedPlugin.starts_with("wayland"))
        Fail(1, "cannot open the Wayland display " + waylandDisplay + ": no Wayland compositor answers");
    if (failedPlugin.empty() || failedPlugin == "xcb")
        Fail(1, xDisplay.empty() ? "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set"
                                 : "cannot open the display " + xDisplay + ": no X server answers");
    Fail(1, "the platform plugin \"" + failedPlugin + "\" cannot open its display");
}

// The display went away under the running program (its server ended, or the program was
// killed off it): one line, the sound faded out, and an end before the toolkit's exit
// would run any static teardown. Under Wayland two threads of the toolkit may see the loss
// at once: the second waits here for the first to end the process.
[[noreturn]] void DisplayLost()
{
    static std::atomic<bool> seen = false;
    if (seen.exchange(true)) {
        for (;;)
            pause();
    }
    const bool wayland = QGuiApplication::platformName().startsWith("wayland");
    std::fprintf(stderr, "%s: lost the display %s\n", theApplication.Title.c_str(),
                 (wayland ? waylandDisplay : xDisplay).c_str());
    EndSound();
    std::_Exit(1);
}

QtMessageHandler toolkitHandler = nullptr;
std::atomic<bool> toolkitStarted = false;
std::mutex heldMutex;
std::string held; // what the toolkit said while it started, to be said once it has

void ToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!toolkitStarted) {
        if (type == QtFatalMsg)
            CannotStart(message);
        if (QByteArray(context.category).startsWith("qt.qpa")) {
            if (const std::string plugin = Quoted(message, "Could not find the Qt platform plugin"); !plugin.empty())
                missingPlugin = plugin;
            if (const std::string plugin = Quoted(message, "Could not load the Qt platform plugin"); !plugin.empty())
                failedPlugin = plugin;
            return; // said by CannotStart if it comes to that
        }
        // Held back: should the start fail, its one line is all there is to say.
        std::lock_guard lock(heldMutex);
        held += qFormatLogMessage(type, context, message).toStdString() + "\n";
        return;
    }
    if (message.contains("connection broke")) // X11's or Wayland's, before the toolkit's exit(1)
        DisplayLost();
    if (toolkitHandler)
        toolkitHandler(type, context, message);
}

void Started()
{
    toolkitStarted = true;
    std::lock_guard lock(heldMutex);
    std::fputs(held.c_str(), stderr);
    held.clear();
}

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

int signalPipe[2] = {-1, -1}; // the handler writes the signal's number, the event loop reads it

void OnEndingSignal(int signal)
{
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = write(signalPipe[1], &number, 1);
    errno = saved;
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
    ReadCommandLine(Argc, Argv);
    toolkitStarted = false;
    toolkitHandler = qInstallMessageHandler(ToolkitMessage);
    toolkit_ = std::make_unique<QApplication>(Argc, Argv);
    Started();
    QApplication::setApplicationName(QString::fromStdString(Title));
    QAccessible::installFactory(FormAccessible);
    // Wayland compositors find the program's icon and name through its desktop entry.
    QGuiApplication::setDesktopFileName("example.valdorn.Chirpomat");
    ApplicationHandleException = [this](const std::exception_ptr& error) { ShowException(error); };
    MessageBoxOwner = [this] { return TMessageBoxOwner{Title, MainForm() ? &WidgetOf(*MainForm()) : nullptr}; };
    windowWatch_ = std::make_unique<DestroyedWindowWatch>();
    toolkit_->installNativeEventFilter(windowWatch_.get());
    EndOnSignals();
}

void TApplication::EndOnSignals()
{
    if (signalPipe[0] == -1 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // then the signals keep their default action
    signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, [this] {
        unsigned char number = 0;
        while (read(signalPipe[0], &number, 1) == 1) {
            if (!endingSignal_)
                endingSignal_ = number;
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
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
    QApplication::exec();
    Shutdown();
    if (endingSignal_) {
        std::signal(endingSignal_, SIG_DFL);
        std::raise(endingSignal_);
    }
}

void TApplication::ReleaseForms()
{
    TThread::ReleaseAll();
    while (!forms_.empty())
        forms_.pop_back();
}

void TApplication::Shutdown()
{
    ReleaseForms();
    EndSound();
    windowWatch_.reset();
    signalNotifier_.reset();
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
