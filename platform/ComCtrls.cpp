#include "ComCtrls.h"

#include "AnnouncedChanges.h"
#include "ClassesInternal.h"
#include "Graphics.h"
#include "GraphicsInternal.h"

#include <QPainter>
#include <QProgressBar>
#include <QProxyStyle>
#include <QStyleOptionProgressBar>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Relative luminance, 0 for black to 1 for white, as contrast ratios are reckoned.
double Luminance(const QColor& Colour)
{
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(Colour.redF()) + 0.7152 * linear(Colour.greenF()) + 0.0722 * linear(Colour.blueF());
}

// From 1:1 for equal luminance to 21:1 for black on white.
double ContrastRatio(double Luminance1, double Luminance2)
{
    return (std::max(Luminance1, Luminance2) + 0.05) / (std::min(Luminance1, Luminance2) + 0.05);
}

// The least contrast at which the fill stands out from its trough.
constexpr double LeastContrast = 3.0;

QColor Mix(const QColor& From, const QColor& To, double Share)
{
    const auto channel = [&](int from, int to) { return int(std::lround(from + Share * (to - from))); };
    return QColor(channel(From.red(), To.red()), channel(From.green(), To.green()), channel(From.blue(), To.blue()));
}

// The palette's colour for the trough, unless the fill would hardly show on it (the navy
// fill on a dark palette's trough): then that colour mixed with white, or for a light fill
// with black, just far enough for LeastContrast.
QColor Trough(const QColor& Palette, const QColor& Fill)
{
    const double fill = Luminance(Fill);
    if (ContrastRatio(Luminance(Palette), fill) >= LeastContrast)
        return Palette;
    const bool lighter = ContrastRatio(1.0, fill) >= LeastContrast;
    const QColor towards = lighter ? QColor(Qt::white) : QColor(Qt::black);
    const auto enough = [&](const QColor& trough) {
        const double luminance = Luminance(trough);
        return (lighter ? luminance > fill : luminance < fill) && ContrastRatio(luminance, fill) >= LeastContrast;
    };
    double low = 0, high = 1; // the least share of white or black found enough
    for (int i = 0; i < 12; ++i)
        (enough(Mix(Palette, towards, (low + high) / 2)) ? high : low) = (low + high) / 2;
    return Mix(Palette, towards, high);
}

// Pixels of the fill inside a frame one pixel wide.
int FilledWidth(const QRect& bar, int minimum, int maximum, int value)
{
    const qint64 span = qint64(maximum) - minimum;
    return span <= 0 ? 0 : int((bar.width() - 2) * (qint64(value) - minimum) / span);
}

} // namespace

// Draws the bar as a sunken frame filled smoothly in the palette's highlight colour, which
// PBM_SETBARCOLOR sets, over a trough in the palette's button colour made light enough (or
// dark enough) for the fill to show. Its chunk is wider than any bar, so that the toolkit never repaints
// the bar on its own reckoning; SetPosition repaints the columns that the fill gains or loses.
class ProgressBarStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        return metric == PM_ProgressBarChunkWidth ? 1 << 15 : QProxyStyle::pixelMetric(metric, option, widget);
    }

    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override
    {
        switch (element) {
        case SE_ProgressBarGroove:
            return option->rect;
        case SE_ProgressBarContents:
            return option->rect.adjusted(1, 1, -1, -1);
        case SE_ProgressBarLabel:
            return {};
        default:
            return QProxyStyle::subElementRect(element, option, widget);
        }
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
        if (!bar)
            return QProxyStyle::drawControl(element, option, painter, widget);
        switch (element) {
        case CE_ProgressBar:
            drawControl(CE_ProgressBarGroove, option, painter, widget);
            drawControl(CE_ProgressBarContents, option, painter, widget);
            break;
        case CE_ProgressBarGroove: {
            const QRect r = option->rect;
            painter->fillRect(r, Trough(option->palette.button().color(), option->palette.highlight().color()));
            painter->setPen(option->palette.dark().color());
            painter->drawLine(r.topLeft(), r.topRight());
            painter->drawLine(r.topLeft(), r.bottomLeft());
            painter->setPen(option->palette.light().color());
            painter->drawLine(r.bottomLeft(), r.bottomRight());
            painter->drawLine(r.topRight(), r.bottomRight());
            break;
        }
        case CE_ProgressBarContents: {
            const QRect inner = subElementRect(SE_ProgressBarContents, option, widget);
            const int filled = FilledWidth(option->rect, bar->minimum, bar->maximum, bar->progress);
            painter->fillRect(QRect(inner.left(), inner.top(), filled, inner.height()), option->palette.highlight());
            break;
        }
        default:
            break;
        }
    }
};

// At each new value the toolkit asks whether to repaint, and builds a full style option for
// it (palette, font metrics, state) fifty times a second. ProgressBarStyle needs only the
// bar's rectangle to answer, and the answer is no: SetPosition repaints what changes.
// A screen reader hears of the values at the pace of TAnnouncedChanges.
class ProgressBar : public QProgressBar {
public:
    explicit ProgressBar(QWidget* Parent) : QProgressBar(Parent), announced_(*this) {}

    void SetValue(int Value)
    {
        const TAnnouncedChanges::Making making(announced_);
        settingValue_ = true;
        setValue(Value);
        settingValue_ = false;
    }

protected:
    void initStyleOption(QStyleOptionProgressBar* Option) const override
    {
        if (settingValue_ && !painting_)
            Option->rect = rect();
        else
            QProgressBar::initStyleOption(Option);
    }

    void paintEvent(QPaintEvent* Event) override
    {
        painting_ = true;
        QProgressBar::paintEvent(Event);
        painting_ = false;
    }

private:
    bool settingValue_ = false;
    bool painting_ = false; // a new value at either end repaints the whole bar at once
    TAnnouncedValue announced_;
};

TProgressBar::TProgressBar(TComponent* Owner)
    : TWinControl(std::make_unique<ProgressBar>(ParentWidget(Owner))),
      bar_(static_cast<ProgressBar&>(Widget()))
{
    auto* style = new ProgressBarStyle; // owned by the bar, which it must outlive
    style->setParent(&bar_);
    bar_.setStyle(style);
    bar_.setAttribute(Qt::WA_OpaquePaintEvent); // its groove covers it
    bar_.setFocusPolicy(Qt::NoFocus);
    bar_.setTextVisible(false);
    bar_.setRange(0, 100);
    bar_.setValue(0);
}

void TProgressBar::SetRange(int Min, int Max)
{
    bar_.setRange(Min, Max);
}

void TProgressBar::SetPosition(int Position)
{
    ShowWhenHeard([this, Position] { ShowPosition(Position); });
}

void TProgressBar::ShowPosition(int Position)
{
    const auto filled = [this] { return FilledWidth(bar_.rect(), bar_.minimum(), bar_.maximum(), bar_.value()); };
    const int before = filled();
    bar_.SetValue(std::clamp(Position, bar_.minimum(), bar_.maximum()));
    const int after = filled();
    if (after == before)
        return;
    // Only the columns between the old and the new end of the fill change.
    const QRect inner = bar_.rect().adjusted(1, 1, -1, -1);
    bar_.repaint(inner.left() + std::min(before, after), inner.top(), std::abs(after - before), inner.height());
}

LRESULT TProgressBar::WndProc(UINT Message, WPARAM WParam, LPARAM LParam)
{
    if (Message != PBM_SETBARCOLOR)
        return TWinControl::WndProc(Message, WParam, LParam);
    QPalette palette = bar_.palette();
    palette.setColor(QPalette::Highlight, ToQColor(static_cast<TColor>(LParam)));
    bar_.setPalette(palette);
    return 0;
}
