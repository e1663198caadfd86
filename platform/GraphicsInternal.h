#pragma once
// What the layer's other units and its tests reach of the graphics beyond the program's
// view: the toolkit's colour, and what a canvas holds.
#include "Graphics.h"

class QColor;
class QImage;

QColor ToQColor(TColor Color);

// What is drawn on Canvas, for its window's paint handler.
const QImage& SurfaceOf(TCanvas& Canvas);
