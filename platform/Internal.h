#pragma once
// What the layer's units and their tests share beyond the program's view of them: the
// toolkit objects behind the components, and the state of the hand-off to the UI thread.
#include "Graphics.h"

#include <cstddef>
#include <functional>
#include <string>

class QColor;
class QImage;
class QWidget;
class TControl;
class TCanvas;

// The widget that shows Control.
QWidget& WidgetOf(const TControl& Control);

QColor ToQColor(TColor Color);

// What is drawn on Canvas, for its window's paint handler.
const QImage& SurfaceOf(TCanvas& Canvas);

// Set by the application at Initialize: what titles the message boxes, and the window they
// belong to (nullptr while there is none).
struct TMessageBoxOwner {
    std::string Title;
    QWidget* Window;
};
extern std::function<TMessageBoxOwner()> MessageBoxOwner;

// The hand-offs that wait in Synchronize for the UI thread.
std::size_t WaitingHandoffs();
