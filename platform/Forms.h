#pragma once
// Windows (forms) and the application object that runs them. A form is built from its
// definition, FormDefinition.h; the command line is read in CommandLine, and the ways the
// process ends other than a closed main form are in ProcessEnding.
#include "Controls.h"
#include "Graphics.h"
#include "StdCtrls.h"

#include <memory>
#include <string>
#include <vector>

class QAbstractNativeEventFilter;
class QApplication;
class FormWindow;
class TEndingSignals;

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

template <class Form>
struct TFormDefinition;

class TForm : public TWinControl {
public:
    TForm();
    ~TForm() override;

    const std::unique_ptr<TCanvas> Canvas;
    TNotifyEvent OnCreate;

    // Shows the window; the focus goes to the first control in tab order.
    void Show();

    // Builds the form from its definition and binds the handlers (FormDefinition.h).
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

    // Ends all threads, then frees the forms.
    void EndThreadsAndFreeForms();

    // Ends the threads, frees the forms, ends the sound, then the toolkit.
    void Shutdown();

    // Titles the message boxes; see ApplicationTitleOf.
    std::string Title;
    TForm* MainForm() const { return forms_.empty() ? nullptr : forms_.front().get(); }

    // Reports an exception that escaped an event handler in an error box.
    void ShowException(const std::exception_ptr& Error);

private:
    void Created(std::unique_ptr<TForm> Form);

    std::unique_ptr<QApplication> toolkit_;
    std::vector<std::unique_ptr<TForm>> forms_;
    std::unique_ptr<TEndingSignals> endingSignals_;
    std::unique_ptr<QAbstractNativeEventFilter> windowWatch_;
};

extern TApplication* const Application;

// The application's default title for an executable: its file name up to the first full
// stop, every letter after the first in lower case.
std::string ApplicationTitleOf(const std::string& ExecutablePath);

template <class Form>
void TApplication::CreateForm(Form*& Reference)
{
    auto form = std::make_unique<Form>();
    Reference = form.get();
    form->Load(Form::Definition);
    Created(std::move(form));
}
