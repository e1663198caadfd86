#include "Forms.h"

#include "Dialogs.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

// The window of a form: it shows the form's canvas beneath the controls and gives the
// keyboard the meaning it has in the form's definition.
class FormWindow : public QWidget {
public:
    explicit FormWindow(TForm& Form) : form_(Form)
    {
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { ShowDefaultFrames(now); });
    }

    std::vector<TWinControl*> tabOrder; // the controls that take the focus, in tab order
    std::vector<TButton*> buttons;      // in the order of the definition

    void ShowDefaultFrames(QWidget* focus)
    {
        if (!focus || focus->window() != this)
            return;
        const bool onButton = std::ranges::any_of(buttons, [&](TButton* b) { return &b->Widget() == focus; });
        for (TButton* button : buttons)
            button->ShowAsDefault(&button->Widget() == focus || (!onButton && button->Default));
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
        QPainter(this).drawImage(QPoint(0, 0), form_.Canvas->Surface());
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
        auto focused = std::ranges::find_if(buttons, [&](TButton* b) { return &b->Widget() == watched; });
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

std::string TForm::Caption() const
{
    return window_.windowTitle().toStdString();
}

void TForm::Apply(const TFormSettings& Settings)
{
    Name = Settings.Name;
    window_.setObjectName(QString::fromStdString(Settings.Name));
    window_.setWindowTitle(QString::fromStdString(Settings.Caption));
    // bsDialog with biSystemMenu: a title, the system menu and the close box, nothing else.
    window_.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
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
            control->Widget().setObjectName(QString::fromStdString(control->Name));
            if (control->Widget().focusPolicy() & Qt::TabFocus)
                window_.tabOrder.push_back(control);
            control->Widget().installEventFilter(&window_);
        }
        if (auto* button = dynamic_cast<TButton*>(component.get()))
            window_.buttons.push_back(button);
    }
    std::ranges::stable_sort(window_.tabOrder, {}, &TWinControl::TabOrder);
    for (std::size_t i = 1; i < window_.tabOrder.size(); ++i)
        QWidget::setTabOrder(&window_.tabOrder[i - 1]->Widget(), &window_.tabOrder[i]->Widget());
}

void TForm::Show()
{
    if (!window_.tabOrder.empty()) {
        QWidget& first = window_.tabOrder.front()->Widget();
        first.setFocus(Qt::ActiveWindowFocusReason);
        window_.ShowDefaultFrames(&first);
    }
    window_.show();
    window_.activateWindow();
}

namespace {

TApplication theApplication;

QtMessageHandler toolkitHandler = nullptr;

// While the toolkit looks for a display: its failure becomes one clear line.
void WhileLookingForDisplay(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "%s: cannot open a display: no X server or Wayland compositor answers (DISPLAY=%s)\n",
                     theApplication.Title.c_str(), display ? display : "unset");
        std::_Exit(1);
    }
    if (QByteArray(context.category).startsWith("qt.qpa"))
        return; // said by the line above if it comes to that
    if (toolkitHandler)
        toolkitHandler(type, context, message);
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

TApplication::~TApplication()
{
    Shutdown();
}

void TApplication::Initialize(int& Argc, char** Argv)
{
    // X's shared-memory images cost a round trip per paint for the small areas the window
    // repaints; plain ones are cheaper. Unless the user says otherwise.
    setenv("QT_XCB_NO_MITSHM", "1", 0);
    Title = ApplicationTitleOf(Argc > 0 ? Argv[0] : "");
    toolkitHandler = qInstallMessageHandler(WhileLookingForDisplay);
    toolkit_ = std::make_unique<QApplication>(Argc, Argv);
    qInstallMessageHandler(toolkitHandler);
    QApplication::setApplicationName(QString::fromStdString(Title));
    QAccessible::installFactory(FormAccessible);
    // Wayland compositors find the program's icon and name through its desktop entry.
    QGuiApplication::setDesktopFileName("example.valdorn.Chirpomat");
    ApplicationHandleException = [this](const std::exception_ptr& error) { ShowException(error); };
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
