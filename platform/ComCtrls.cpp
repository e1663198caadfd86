#include "ComCtrls.h"

#include "Graphics.h"

#include <QPainter>
#include <QProgressBar>

#include <algorithm>
#include <optional>

// Draws a sunken frame with the fill in the bar's own colour, which the widget style
// would otherwise choose.
class ProgressBarWidget : public QProgressBar {
public:
    using QProgressBar::QProgressBar;
    std::optional<QColor> fill; // the style's highlight colour until one is set

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect outer = rect();
        painter.fillRect(outer, palette().button());
        painter.setPen(palette().dark().color());
        painter.drawLine(outer.topLeft(), outer.topRight());
        painter.drawLine(outer.topLeft(), outer.bottomLeft());
        painter.setPen(palette().light().color());
        painter.drawLine(outer.bottomLeft(), outer.bottomRight());
        painter.drawLine(outer.topRight(), outer.bottomRight());
        const QRect inner = outer.adjusted(1, 1, -1, -1);
        const qint64 span = qint64(maximum()) - minimum();
        if (span <= 0)
            return;
        const qint64 filled = inner.width() * (qint64(value()) - minimum()) / span;
        painter.fillRect(QRect(inner.left(), inner.top(), int(filled), inner.height()),
                         fill.value_or(palette().highlight().color()));
    }
};

TProgressBar::TProgressBar(TComponent* Owner)
    : TWinControl(Owner, std::make_unique<ProgressBarWidget>(ParentWidget(Owner))),
      bar_(static_cast<ProgressBarWidget&>(Widget()))
{
    bar_.setFocusPolicy(Qt::NoFocus);
    bar_.setTextVisible(false);
    bar_.setRange(0, 100);
    bar_.setValue(0);
}

int TProgressBar::Min() const { return bar_.minimum(); }
int TProgressBar::Max() const { return bar_.maximum(); }

void TProgressBar::SetRange(int Min, int Max)
{
    bar_.setRange(Min, Max);
}

int TProgressBar::Position() const { return bar_.value(); }

void TProgressBar::SetPosition(int Position)
{
    bar_.setValue(std::clamp(Position, bar_.minimum(), bar_.maximum()));
}

LRESULT TProgressBar::WndProc(UINT Message, WPARAM WParam, LPARAM LParam)
{
    if (Message != PBM_SETBARCOLOR)
        return TWinControl::WndProc(Message, WParam, LParam);
    bar_.fill = ToQColor(static_cast<TColor>(LParam));
    bar_.update();
    return 0;
}
