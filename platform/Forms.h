#pragma once
// Windows (forms), their definitions, and the application object that runs them.
#include "ComCtrls.h"
#include "Controls.h"
#include "ExtCtrls.h"
#include "Graphics.h"
#include "StdCtrls.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

class QAbstractNativeEventFilter;
class QApplication;
class QSocketNotifier;
class FormWindow;

// A fixed-size dialog frame: no resizing, no minimise or maximise box, no title-bar icon.
enum TFormBorderStyle { bsDialog };
// The system menu and the close box.
enum TBorderIcons { biSystemMenu };

struct TFormSettings {
    std::string Name;
    int Left = 0, Top = 0; // of the window on the screen
    int ClientWidth = 0, ClientHeight = 0;
    TFormBorderStyle BorderStyle = bsDialog;
    TBorderIcons BorderIcons = biSystemMenu;
    TColor Color = clGray;
    TFont Font;
    std::string Caption;
};

// What a form is made of, as data: the window's settings and its components in order,
// each bound to the form's field and handlers by member pointer.
template <class Form>
struct TFormDefinition {
    using Handler = void (Form::*)(TObject* Sender);
    struct Button {
        TButton* Form::*Field;
        std::string Name;
        int Left, Top, Width, Height;
        std::string Caption;
        bool Default;
        int TabOrder;
        Handler OnClick;
    };
    struct Edit {
        TEdit* Form::*Field;
        std::string Name;
        int Left, Top, Width, Height;
        std::string Text;
        int TabOrder;
        std::string AccessibleName; // what a screen reader calls it
    };
    struct ProgressBar {
        TProgressBar* Form::*Field;
        std::string Name;
        int Left, Top, Width, Height;
        int Min, Max, Position;
        int TabOrder;
        std::string AccessibleName;
    };
    struct Timer {
        TTimer* Form::*Field;
        std::string Name;
        int Interval;
        bool Enabled;
        Handler OnTimer;
    };

    TFormSettings Window;
    Handler OnCreate;
    std::vector<std::variant<Button, Edit, ProgressBar, Timer>> Components;
};

class TForm : public TWinControl {
public:
    TForm();
    ~TForm() override;

    std::string Caption() const;
    const std::unique_ptr<TCanvas> Canvas;
    TNotifyEvent OnCreate;

    // Shows the window; the focus goes to the first control in tab order.
    void Show();

    // Builds the form from its definition and binds the handlers.
    template <class Form>
    void Load(const TFormDefinition<Form>& Definition);

private:
    void Apply(const TFormSettings& Settings);
    void ComponentsLoaded();
    FormWindow& window_;
};

class TApplication {
public:
    TApplication();
    // Never runs for Application, which lives until the process ends: its teardown is
    // Shutdown, so that none of it can come after the toolkit is gone.
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Reads the command line (--help, --version; a mistake ends the process with exit code
    // 2), then sets up the toolkit. Without a display it says so in one line and ends the
    // process with exit code 1. SIGINT, SIGTERM and SIGHUP from now on end Run as closing
    // the main form does.
    void Initialize(int& Argc, char** Argv);

    // Creates a form from its definition and calls its OnCreate; the first one becomes
    // the main form.
    template <class Form>
    void CreateForm(Form*& Reference);

    // Shows the main form and handles events until it is closed, then shuts down. Ended by
    // a signal, it then ends the process by that signal.
    void Run();

    // Ends all threads and frees the forms.
    void ReleaseForms();

    // Releases the forms, ends the sound, then the toolkit.
    void Shutdown();

    // Titles the message boxes; see ApplicationTitleOf.
    std::string Title;
    TForm* MainForm() const { return forms_.empty() ? nullptr : forms_.front().get(); }

    // Reports an exception that escaped an event handler in an error box.
    void ShowException(const std::exception_ptr& Error);

private:
    void Created(std::unique_ptr<TForm> Form);
    void EndOnSignals();

    std::unique_ptr<QApplication> toolkit_;
    std::vector<std::unique_ptr<TForm>> forms_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    std::unique_ptr<QAbstractNativeEventFilter> windowWatch_;
    int endingSignal_ = 0; // the signal that ended the event loop, if one did
};

extern TApplication* const Application;

// The application's default title for an executable: its file name up to the first full
// stop, every letter after the first in lower case.
std::string ApplicationTitleOf(const std::string& ExecutablePath);

template <class Form>
void TForm::Load(const TFormDefinition<Form>& Definition)
{
    using Def = TFormDefinition<Form>;
    Form& form = static_cast<Form&>(*this);
    auto bind = [&form](typename Def::Handler handler) -> TNotifyEvent {
        return [&form, handler](TObject* sender) { (form.*handler)(sender); };
    };
    Apply(Definition.Window);
    for (const auto& component : Definition.Components) {
        std::visit(
            [&](const auto& d) {
                using D = std::decay_t<decltype(d)>;
                if constexpr (std::is_same_v<D, typename Def::Button>) {
                    auto* button = form.*(d.Field) = Make<TButton>();
                    button->Name = d.Name;
                    button->SetBounds(d.Left, d.Top, d.Width, d.Height);
                    button->SetCaption(d.Caption);
                    button->Default = d.Default;
                    button->TabOrder = d.TabOrder;
                    button->OnClick = bind(d.OnClick);
                } else if constexpr (std::is_same_v<D, typename Def::Edit>) {
                    auto* edit = form.*(d.Field) = Make<TEdit>();
                    edit->Name = d.Name;
                    edit->SetBounds(d.Left, d.Top, d.Width, d.Height);
                    edit->SetText(d.Text);
                    edit->TabOrder = d.TabOrder;
                    edit->SetAccessibleName(d.AccessibleName);
                } else if constexpr (std::is_same_v<D, typename Def::ProgressBar>) {
                    auto* bar = form.*(d.Field) = Make<TProgressBar>();
                    bar->Name = d.Name;
                    bar->SetBounds(d.Left, d.Top, d.Width, d.Height);
                    bar->SetRange(d.Min, d.Max);
                    bar->SetPosition(d.Position);
                    bar->TabOrder = d.TabOrder;
                    bar->SetAccessibleName(d.AccessibleName);
                } else {
                    auto* timer = form.*(d.Field) = Make<TTimer>();
                    timer->Name = d.Name;
                    timer->SetInterval(d.Interval);
                    timer->OnTimer = bind(d.OnTimer);
                    timer->SetEnabled(d.Enabled);
                }
            },
            component);
    }
    OnCreate = bind(Definition.OnCreate);
    ComponentsLoaded();
}

template <class Form>
void TApplication::CreateForm(Form*& Reference)
{
    auto form = std::make_unique<Form>();
    Reference = form.get();
    form->Load(Form::Definition);
    Created(std::move(form));
}
