#pragma once
// Controls: components that are shown as widgets inside a window.
#include "Classes.h"
#include "Windows.h"

#include <memory>
#include <string>

class QWidget;

class TControl : public TComponent {
public:
    ~TControl() override;

    int Left() const;
    int Top() const;
    int Width() const;
    int Height() const;
    void SetBounds(int Left, int Top, int Width, int Height);

protected:
    QWidget& Widget() const { return *widget_; }

    // A control's owner frees it (TComponent::Make); the control makes its widget a child
    // of the owner's widget, where the owner is a control (ParentWidget).
    explicit TControl(std::unique_ptr<QWidget> Widget);
    static QWidget* ParentWidget(TComponent* Owner);

private:
    friend QWidget& WidgetOf(const TControl& Control);
    std::unique_ptr<QWidget> widget_;
};

// A control with a window of its own: it can take the focus and receive messages.
class TWinControl : public TControl {
public:
    HWND Handle() { return this; }
    virtual LRESULT WndProc(UINT Message, WPARAM WParam, LPARAM LParam);

    // Repaints the control at once.
    void Refresh();

    void SetAccessibleName(const std::string& Name);

    int TabOrder = 0;

protected:
    using TControl::TControl;
};
