#include "Graphics.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

// Declared in Internal.h, which builds on this unit.
QColor ToQColor(TColor Color)
{
    return QColor(Color & 0xFF, (Color >> 8) & 0xFF, (Color >> 16) & 0xFF);
}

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
    QPainter(surface_.get()).fillRect(area, ToQColor(Brush.Color));
    window_.repaint(area);
}
