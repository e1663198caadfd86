#pragma once
// What the message boxes are told by the application: who they belong to.
#include <functional>
#include <string>

class QWidget;

// Set by the application at Initialize: what titles the message boxes, and the window they
// belong to (nullptr while there is none).
struct TMessageBoxOwner {
    std::string Title;
    QWidget* Window;
};
extern std::function<TMessageBoxOwner()> MessageBoxOwner;

// Whether a message box open over Widget's window refuses Widget's input; if so it comes
// to the front, as it does for a click on the window. For input that does not come as a
// mouse or key event, such as a screen reader's press of a button.
bool RefuseWhileBoxOpen(const QWidget& Widget);
