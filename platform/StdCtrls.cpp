#include "StdCtrls.h"

#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOptionFrame>

namespace {

// Draws the text box's panel once for each look and size and then copies it: the text
// changes fifty times a second while the panel stays as it was, and drawing its rounded
// frame anew costs more than the text.
class EditStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        const auto* panel = qstyleoption_cast<const QStyleOptionFrame*>(option);
        if (element != PE_PanelLineEdit || !panel)
            return QProxyStyle::drawPrimitive(element, option, painter, widget);
        const qreal ratio = painter->device()->devicePixelRatioF();
        const Look look{panel->state, panel->direction, panel->palette.cacheKey(), panel->rect.size(),
                        panel->lineWidth, panel->features, ratio};
        if (cached_.isNull() || look != look_) {
            QStyleOptionFrame atOrigin = *panel;
            atOrigin.rect.moveTo(0, 0);
            cached_ = QPixmap(panel->rect.size() * ratio);
            cached_.setDevicePixelRatio(ratio);
            cached_.fill(Qt::transparent);
            QPainter onPanel(&cached_);
            QProxyStyle::drawPrimitive(element, &atOrigin, &onPanel, widget);
            look_ = look;
        }
        painter->drawPixmap(panel->rect.topLeft(), cached_);
    }

private:
    struct Look {
        QStyle::State state;
        Qt::LayoutDirection direction;
        qint64 palette;
        QSize size;
        int lineWidth;
        QStyleOptionFrame::FrameFeatures features;
        qreal ratio;
        bool operator==(const Look&) const = default;
    };
    mutable QPixmap cached_;
    mutable Look look_{};
};

} // namespace

TButton::TButton(TComponent* Owner)
    : TWinControl(std::make_unique<QPushButton>(ParentWidget(Owner))),
      button_(static_cast<QPushButton&>(Widget()))
{
    button_.setFocusPolicy(Qt::StrongFocus);
    QObject::connect(&button_, &QPushButton::clicked, [this] { Click(); });
}

void TButton::SetCaption(const std::string& Caption)
{
    button_.setText(QString::fromStdString(Caption));
}

void TButton::ShowAsDefault(bool Heavy)
{
    button_.setDefault(Heavy);
}

void TButton::Click()
{
    CallEvent(OnClick, this);
}

TEdit::TEdit(TComponent* Owner)
    : TWinControl(std::make_unique<QLineEdit>(ParentWidget(Owner))),
      edit_(static_cast<QLineEdit&>(Widget()))
{
    auto* style = new EditStyle; // owned by the text box, which it must outlive
    style->setParent(&edit_);
    edit_.setStyle(style);
    edit_.setFocusPolicy(Qt::StrongFocus);
}

void TEdit::SetText(const std::string& Text)
{
    edit_.setText(QString::fromStdString(Text));
}
