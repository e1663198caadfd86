#pragma once
// Colours, rectangles and the drawing surface of a window.
#include <cstdint>
#include <memory>
#include <string>

class QWidget;
class QImage;

// A colour number 0x00BBGGRR: blue in the high byte, red in the low one.
using TColor = std::uint32_t;

constexpr TColor clGray = 0x808080;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clNavy = 0x800000;

// Left and top are inside the rectangle, right and bottom just outside it.
struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TRect&) const = default;
};

struct TFont {
    std::string Name;
    int Height = 0; // negative: the character height in pixels, as laid out at 96 dpi
};

struct TBrush {
    TColor Color = clGray;
};

// The drawing surface of a window. What is drawn on it shows at once, beneath the
// window's child controls, and stays until it is drawn over. A control that a fill in
// another colour than the window's surrounds alone is described to assistive technology
// as the one to press next, until a fill surrounds another.
class TCanvas {
public:
    explicit TCanvas(QWidget& Window);
    ~TCanvas();
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    TBrush Brush;
    void FillRect(const TRect& Rect);

private:
    friend const QImage& SurfaceOf(TCanvas& Canvas);
    const QImage& Surface();

    QWidget& window_;
    std::unique_ptr<QImage> surface_;
};
