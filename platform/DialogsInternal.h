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
