#pragma once
// Push buttons and one-line text boxes.
#include "Controls.h"

#include <string>

class QPushButton;
class TextBox;

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* Owner);

    void SetCaption(const std::string& Caption);

    // A default button is clicked by Enter while no other button has the focus.
    bool Default = false;

    // Draws the heavy frame of the button that Enter would click.
    void ShowAsDefault(bool Heavy);

    TNotifyEvent OnClick;
    void Click();

private:
    QPushButton& button_;
};

class TEdit : public TWinControl {
public:
    explicit TEdit(TComponent* Owner);

    void SetText(const std::string& Text);

    // Repaints the text box at once. A reading that the box drew itself is on the screen
    // already, and is not drawn again.
    void Refresh();

private:
    TextBox& edit_;
};
