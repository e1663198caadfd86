#pragma once
// What the layer's units and their tests share beyond the program's view of them: the
// toolkit objects behind the components, and the state of the hand-off to the UI thread.
#include "Controls.h"
#include "Graphics.h"

#include <cstddef>

class QColor;
class QImage;
class QWidget;

// The widget that shows Control.
QWidget& WidgetOf(const TControl& Control);

QColor ToQColor(TColor Color);

// What is drawn on Canvas, for its window's paint handler.
const QImage& SurfaceOf(TCanvas& Canvas);

// The hand-offs that wait in Synchronize for the UI thread.
std::size_t WaitingHandoffs();
