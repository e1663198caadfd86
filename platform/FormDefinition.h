#pragma once
// A form's definition as data, and the loader that builds the form from it.
#include "ComCtrls.h"
#include "ExtCtrls.h"
#include "Forms.h"
#include "Graphics.h"
#include "StdCtrls.h"

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

// What every control of a form has: its name, its place in the window, its place in the
// tab order, and what a screen reader calls it (nothing: the toolkit's own name for it).
struct TControlSettings {
    std::string Name;
    int Left = 0, Top = 0, Width = 0, Height = 0;
    int TabOrder = 0;
    std::string AccessibleName = {};
};

// What a form is made of, as data: the window's settings and its components in order,
// each bound to the form's field and handlers by member pointer.
template <class Form>
struct TFormDefinition {
    using Handler = void (Form::*)(TObject* Sender);
    struct Button {
        TButton* Form::*Field;
        TControlSettings Control;
        std::string Caption;
        bool Default;
        Handler OnClick;
    };
    struct Edit {
        TEdit* Form::*Field;
        TControlSettings Control;
        std::string Text;
    };
    struct ProgressBar {
        TProgressBar* Form::*Field;
        TControlSettings Control;
        int Min, Max, Position;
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

template <class Form>
void TForm::Load(const TFormDefinition<Form>& Definition)
{
    using Def = TFormDefinition<Form>;
    Form& form = static_cast<Form&>(*this);
    auto bind = [&form](typename Def::Handler handler) -> TNotifyEvent {
        return [&form, handler](TObject* sender) { (form.*handler)(sender); };
    };
    auto make = [&](auto Form::*field, const TControlSettings& settings) {
        using Control = std::remove_pointer_t<std::remove_reference_t<decltype(form.*field)>>;
        auto* control = form.*field = Make<Control>();
        control->Name = settings.Name;
        control->SetBounds(settings.Left, settings.Top, settings.Width, settings.Height);
        control->TabOrder = settings.TabOrder;
        control->SetAccessibleName(settings.AccessibleName);
        return control;
    };
    Apply(Definition.Window);
    for (const auto& component : Definition.Components) {
        std::visit(
            [&](const auto& d) {
                using D = std::decay_t<decltype(d)>;
                if constexpr (std::is_same_v<D, typename Def::Button>) {
                    auto* button = make(d.Field, d.Control);
                    button->SetCaption(d.Caption);
                    button->Default = d.Default;
                    button->OnClick = bind(d.OnClick);
                } else if constexpr (std::is_same_v<D, typename Def::Edit>) {
                    make(d.Field, d.Control)->SetText(d.Text);
                } else if constexpr (std::is_same_v<D, typename Def::ProgressBar>) {
                    auto* bar = make(d.Field, d.Control);
                    bar->SetRange(d.Min, d.Max);
                    bar->SetPosition(d.Position);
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
