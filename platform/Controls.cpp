/*
 * Backs each control with a QWidget that it owns: geometry and accessible names go straight to
 * that widget, and messages reach a control as direct virtual calls.
 */
#include "Controls.h"

#include "ClassesInternal.h"
#include "ControlsInternal.h"

#include <QEvent>
#include <QWidget>

QWidget& WidgetOf(const TControl& Control)
{
    return Control.Widget();
}

bool IsUserInput(const QEvent& Event)
{
    switch (Event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
        return true;
    // Mouse moves, paints and close requests land here, so the message boxes' input filter lets
    // them through to a blocked window.
    default:
        return false;
    }
}

TControl::TControl(std::unique_ptr<QWidget> Widget) : widget_(std::move(Widget)) {}

// Left to the base destructor, this would come after widget_ had deleted its child widgets, and
// the owned controls would delete them again.
TControl::~TControl()
{
    // The owned controls' widgets are children of this one: they go first.
    DestroyComponents();
}

QWidget* TControl::ParentWidget(TComponent* Owner)
{
    // A null owner, or one that is no control, gives nullptr: a widget without a parent.
    auto* parent = dynamic_cast<TControl*>(Owner);
    return parent ? parent->widget_.get() : nullptr;
}

int TControl::Left() const { return widget_->x(); }
int TControl::Top() const { return widget_->y(); }
int TControl::Width() const { return widget_->width(); }
int TControl::Height() const { return widget_->height(); }

void TControl::SetBounds(int Left, int Top, int Width, int Height)
{
    widget_->setGeometry(Left, Top, Width, Height);
}

LRESULT SendMessageA(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
    // No queue is involved: the handler has finished when this returns.
    return Window->WndProc(Message, WParam, LParam);
}

LRESULT TWinControl::WndProc(UINT /*Message*/, WPARAM /*WParam*/, LPARAM /*LParam*/)
{
    return 0;
}

void TWinControl::Refresh()
{
    ShowWhenHeard([this] { Widget().repaint(); });
}

void TWinControl::SetAccessibleName(const std::string& Name)
{
    Widget().setAccessibleName(QString::fromStdString(Name));
}
