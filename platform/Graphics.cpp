#include "Graphics.h"

#include "GraphicsInternal.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <algorithm>

QColor ToQColor(TColor Color)
{
    return QColor(Color & 0xFF, (Color >> 8) & 0xFF, (Color >> 16) & 0xFF);
}

namespace {

// Whether every pixel of the image that Area covers, at its pixel ratio, already has Colour.
bool AlreadyFilled(const QImage& Image, const QRect& Area, const QColor& Colour)
{
    const qreal ratio = Image.devicePixelRatio();
    const QRect pixels =
        QRectF(Area.x() * ratio, Area.y() * ratio, Area.width() * ratio, Area.height() * ratio).toAlignedRect() &
        Image.rect();
    const QRgb wanted = Colour.rgb();
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(Image.constScanLine(y));
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            if (line[x] != wanted)
                return false;
    }
    return true;
}

// What assistive technology reads of a ringed control, which sighted users tell by its ring.
const QString RingedDescription = QStringLiteral("The button to press next");

// A fill in another colour than the window's around one control alone rings it, until a fill
// rings another; the ring blinks, but what it marks stays until then.
void MarkRinged(QWidget& Window, const QRect& Area, const QColor& Colour)
{
    if (Colour == Window.palette().window().color())
        return;
    const auto controls = Window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    const auto inside = [&](const QWidget* control) { return !control->isWindow() && Area.contains(control->geometry()); };
    if (std::ranges::count_if(controls, inside) != 1)
        return;
    for (QWidget* control : controls) {
        if (inside(control) && control->accessibleDescription() != RingedDescription)
            control->setAccessibleDescription(RingedDescription);
        else if (!inside(control) && control->accessibleDescription() == RingedDescription)
            control->setAccessibleDescription({});
    }
}

} // namespace

TCanvas::TCanvas(QWidget& Window) : window_(Window) {}

TCanvas::~TCanvas() = default;

const QImage& SurfaceOf(TCanvas& Canvas)
{
    return Canvas.Surface();
}

const QImage& TCanvas::Surface()
{
    // Kept at the window's size in device pixels, so that drawing stays sharp when scaled.
    const qreal ratio = window_.devicePixelRatioF();
    const QSize size = window_.size() * ratio;
    if (!surface_ || surface_->size() != size) {
        surface_ = std::make_unique<QImage>(size, QImage::Format_RGB32);
        surface_->setDevicePixelRatio(ratio);
        surface_->fill(window_.palette().window().color());
    }
    return *surface_;
}

void TCanvas::FillRect(const TRect& Rect)
{
    Surface();
    const QRect area(Rect.Left, Rect.Top, Rect.Right - Rect.Left, Rect.Bottom - Rect.Top);
    const QColor colour = ToQColor(Brush.Color);
    MarkRinged(window_, area, colour);
    // A blink fills the same area with the same colour again and again: a fill that changes
    // no pixel is not worth a repaint of the window under it.
    if (AlreadyFilled(*surface_, area, colour))
        return;
    QPainter(surface_.get()).fillRect(area, colour);
    window_.repaint(area);
}
