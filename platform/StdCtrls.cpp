#include "StdCtrls.h"

#include "AnnouncedChanges.h"
#include "ClassesInternal.h"
#include "DialogsInternal.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOptionFrame>
#include <QTextLayout>

#include <array>
#include <cmath>
#include <optional>
#include <vector>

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

bool IsDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Lays out one line of text as a QLineEdit lays out what it shows.
void LayOutLine(QTextLayout& layout, const QString& text, const QFont& font)
{
    layout.setCacheEnabled(true);
    layout.setText(text);
    layout.setFont(font);
    QTextOption option = layout.textOption();
    option.setTextDirection(Qt::LeftToRight);
    option.setFlags(QTextOption::IncludeTrailingSpaces);
    layout.setTextOption(option);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
}

// The ten digits of a font, laid out once, and whether a digit may be drawn over another
// without moving anything else: only if all ten are equally wide wherever they stand next
// to a digit or a space, which kerning would change.
struct Digits {
    QFont font;
    std::array<QTextLayout, 10> layouts;
    qreal advance = 0;
    qreal overhang = 0; // how far a digit's ink may reach out of its cell
    bool interchangeable = false;

    void SetUp(const QFont& Font)
    {
        font = Font;
        const QFontMetricsF metrics(font);
        overhang = 0;
        for (int d = 0; d < 10; ++d) {
            const QChar digit(u'0' + d);
            LayOutLine(layouts[d], digit, font);
            overhang = std::max({overhang, -metrics.leftBearing(digit), -metrics.rightBearing(digit)});
        }
        overhang = std::ceil(overhang) + 1; // and a pixel that smoothing may touch
        advance = layouts[0].lineAt(0).cursorToX(1);
        // Every ordered pair of digits, then each digit between spaces.
        QString sample;
        for (int a = 0; a < 10; ++a)
            for (int b = 0; b < 10; ++b)
                sample += QString::number(a) + QString::number(b);
        for (int d = 0; d < 10; ++d)
            sample += u' ' + QString::number(d);
        sample += u' ';
        QTextLayout layout;
        LayOutLine(layout, sample, font);
        const QTextLine line = layout.lineAt(0);
        const qreal space = line.cursorToX(201) - line.cursorToX(200);
        interchangeable = true;
        for (int i = 0; i < sample.size(); ++i) {
            const qreal width = line.cursorToX(i + 1) - line.cursorToX(i);
            interchangeable = interchangeable && width == (IsDigit(sample[i]) ? advance : space);
        }
    }
};

// A button of a form; the accessible interface below knows it by this type.
class Button : public QPushButton {
public:
    using QPushButton::QPushButton;
};

// A form's button to a screen reader: a push button named by its caption that "Press"
// clicks, as the toolkit's own, except that a message box open over the window refuses the
// press as it refuses a click with the mouse.
class ButtonAccessible : public QAccessibleWidget {
public:
    explicit ButtonAccessible(Button& Widget) : QAccessibleWidget(&Widget, QAccessible::Button)
    {
        addControllingSignal(QStringLiteral("clicked()"));
    }

    QString text(QAccessible::Text Kind) const override
    {
        if (Kind == QAccessible::Name && widget()->accessibleName().isEmpty())
            return WithoutMnemonic(button().text());
        return QAccessibleWidget::text(Kind);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.pressed = button().isDown();
        state.defaultButton = button().isDefault();
        return state;
    }

    QStringList actionNames() const override { return QStringList(pressAction()) + QAccessibleWidget::actionNames(); }

    void doAction(const QString& Action) override
    {
        if (Action != pressAction())
            return QAccessibleWidget::doAction(Action);
        if (!RefuseWhileBoxOpen(button()))
            button().animateClick(); // nothing while the button is disabled
    }

private:
    QPushButton& button() const { return static_cast<QPushButton&>(*widget()); }

    // A caption as it reads: "&&" is an ampersand, a lone "&" marks the mnemonic.
    static QString WithoutMnemonic(const QString& Caption)
    {
        QString text;
        for (qsizetype i = 0; i < Caption.size(); ++i) {
            if (Caption[i] == u'&' && ++i == Caption.size())
                break;
            text += Caption[i];
        }
        return text;
    }
};

QAccessibleInterface* FormButtonAccessible(const QString&, QObject* object)
{
    auto* button = dynamic_cast<Button*>(object);
    return button ? new ButtonAccessible(*button) : nullptr;
}

// Qt's margin between a line edit's contents and its text.
constexpr int TextMargin = 2;

} // namespace

// A line edit that, while no one types in it, selects in it or reads it out, draws the
// readings the program shows in it itself: the text laid out once, and a change of digits
// drawn into the digits' own cells, over the panel, opaque. It keeps its text all along
// (text() and textChanged give every reading), but shows none of it itself meanwhile
// (QLineEdit::NoEcho), so that a new text costs no layout. Anything that could change
// how the box looks or what it does, and a screen reader, make it a plain line edit again.
// A screen reader hears of the readings at the pace of TAnnouncedChanges.
class TextBox : public QLineEdit, private QAccessible::ActivationObserver {
public:
    explicit TextBox(QWidget* Parent) : QLineEdit(Parent), announced_(*this)
    {
        QAccessible::installActivationObserver(this);
    }
    ~TextBox() override { QAccessible::removeActivationObserver(this); }
    TextBox(const TextBox&) = delete;
    TextBox& operator=(const TextBox&) = delete;

    bool DrawsItself() const { return drawsItself_; }

    // Sets the text and, while the box draws itself, shows it at once.
    void Show(const QString& Text)
    {
        const TAnnouncedChanges::Making making(announced_);
        if (drawsItself_ && !MayDrawItself())
            BecomePlain();
        else if (!drawsItself_ && MayDrawItself())
            StartDrawingItself();
        setText(Text);
        if (!drawsItself_)
            return;
        const std::optional<QRect> digits = ChangedDigits(onScreen_, Text);
        if (digits && digits->isEmpty())
            return;
        digitsArea_ = digits.value_or(QRect());
        // Under the digits the panel is opaque: nothing behind the box needs painting.
        setAttribute(Qt::WA_OpaquePaintEvent, digits.has_value());
        repaint(digits.value_or(rect()));
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        digitsArea_ = QRect();
    }

protected:
    bool event(QEvent* Event) override
    {
        if (drawsItself_ && EndsDrawingItself(Event->type()))
            BecomePlain();
        return QLineEdit::event(Event);
    }

    void paintEvent(QPaintEvent* Event) override
    {
        if (!drawsItself_)
            return QLineEdit::paintEvent(Event);
        const bool digitsOnly = !digitsArea_.isNull() && Event->region().subtracted(digitsArea_).isEmpty();
        if (!digitsOnly && laidOut_ != text() && !LayOut()) {
            BecomePlain();
            return QLineEdit::paintEvent(Event);
        }
        QPainter painter(this);
        QStyleOptionFrame panel;
        initStyleOption(&panel);
        style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
        painter.setClipRect(textArea_);
        painter.setPen(palette().text().color());
        if (digitsOnly)
            DrawDigits(painter, digitsArea_);
        else
            layout_.draw(&painter, origin_, {}, textArea_);
        onScreen_ = text();
    }

private:
    static bool EndsDrawingItself(QEvent::Type Type)
    {
        switch (Type) {
        case QEvent::FocusIn:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::Drop:
        case QEvent::InputMethod:
        case QEvent::InputMethodQuery:
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::PaletteChange:
        case QEvent::LayoutDirectionChange:
        case QEvent::LocaleChange:
        case QEvent::EnabledChange:
        case QEvent::ReadOnlyChange:
        case QEvent::ActivationChange:
        case QEvent::Resize:
            return true;
        default:
            return false;
        }
    }

    void accessibilityActiveChanged(bool Active) override
    {
        if (Active && drawsItself_)
            BecomePlain();
    }

    bool MayDrawItself() const
    {
        return isVisible() && !hasFocus() && !hasSelectedText() && !QAccessible::isActive() &&
               echoMode() == (drawsItself_ ? NoEcho : Normal) && alignment() == (Qt::AlignLeft | Qt::AlignVCenter) &&
               layoutDirection() == Qt::LeftToRight && styleSheet().isEmpty() && qApp->styleSheet().isEmpty();
    }

    void StartDrawingItself()
    {
        if (digits_.font != font() || digits_.layouts[0].text().isEmpty())
            digits_.SetUp(font());
        plainHints_ = inputMethodHints();
        drawsItself_ = true;
        laidOut_.clear();
        onScreen_.clear();
        setEchoMode(NoEcho);
    }

    void BecomePlain()
    {
        drawsItself_ = false;
        setEchoMode(Normal); // lays out the text and repaints the box
        setInputMethodHints(plainHints_);
    }

    // Lays out the text as the box places it: aligned left, centred vertically, and unless
    // it does not fit, unscrolled. Says whether the box can draw it so.
    bool LayOut()
    {
        const QString text = this->text();
        const auto shownAsIs = [](QChar c) {
            return c.unicode() >= 0x20 && c != QChar::LineSeparator && c != QChar::ParagraphSeparator;
        };
        if (text.isEmpty() || !std::all_of(text.begin(), text.end(), shownAsIs))
            return false;
        LayOutLine(layout_, text, font());
        const QTextLine line = layout_.lineAt(0);
        QStyleOptionFrame panel;
        initStyleOption(&panel);
        textArea_ = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this).marginsRemoved(textMargins());
        const QFontMetrics metrics = fontMetrics();
        const int top = textArea_.y() + (textArea_.height() - metrics.height() + 1) / 2;
        if (qRound(line.naturalTextWidth()) + 1 > textArea_.width() - 2 * TextMargin)
            return false;
        origin_ = QPoint(textArea_.x() + TextMargin, top - (qRound(line.ascent()) - metrics.ascent()));
        cellX_.resize(text.size() + 1);
        for (int i = 0; i <= text.size(); ++i)
            cellX_[i] = origin_.x() + line.cursorToX(i);
        const QFontMetricsF glyphs(font());
        fixedInk_.clear();
        for (int i = 0; i < text.size(); ++i) {
            if (!IsDigit(text[i]) && text[i] != u' ')
                fixedInk_.emplace_back(cellX_[i] + std::min(0.0, glyphs.leftBearing(text[i])) - 1,
                                       cellX_[i + 1] - std::min(0.0, glyphs.rightBearing(text[i])) + 1);
        }
        laidOut_ = text;
        return true;
    }

    // Where After differs from Before, the shown text, if only in digits that can be drawn
    // over the old ones; an empty rectangle if it does not differ, none if it must be laid
    // out anew.
    std::optional<QRect> ChangedDigits(const QString& Before, const QString& After) const
    {
        const qsizetype n = After.size();
        if (!digits_.interchangeable || Before.size() != n || qsizetype(cellX_.size()) != n + 1)
            return std::nullopt;
        qsizetype first = -1, last = -1;
        for (qsizetype i = 0; i < n; ++i) {
            if (Before[i] == After[i])
                continue;
            if (!IsDigit(Before[i]) || !IsDigit(After[i]))
                return std::nullopt;
            first = first < 0 ? i : first;
            last = i;
        }
        if (first < 0)
            return QRect();
        // Neighbours that no kerning ties to a digit: digits, spaces and the ends of the text.
        const auto free = [&](qsizetype i) { return i < 0 || i >= n || IsDigit(After[i]) || After[i] == u' '; };
        if (!free(first - 1) || !free(last + 1))
            return std::nullopt;
        const qreal left = cellX_[first] - digits_.overhang, right = cellX_[last + 1] + digits_.overhang;
        for (const auto& [inkLeft, inkRight] : fixedInk_) {
            if (inkRight > left && inkLeft < right)
                return std::nullopt;
        }
        return QRectF(left, textArea_.top(), right - left, textArea_.height()).toAlignedRect() & textArea_;
    }

    // Every digit whose ink may reach into Area.
    void DrawDigits(QPainter& Painter, const QRect& Area)
    {
        const QString text = this->text();
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (!IsDigit(text[i]) || cellX_[i + 1] + digits_.overhang <= Area.left() ||
                cellX_[i] - digits_.overhang >= Area.right() + 1)
                continue;
            digits_.layouts[text[i].unicode() - u'0'].draw(&Painter, QPointF(cellX_[i], origin_.y()), {}, textArea_);
        }
    }

    bool drawsItself_ = false;
    Qt::InputMethodHints plainHints_;
    QString onScreen_;  // the text the box shows while it draws itself
    QTextLayout layout_; // laid out for laidOut_, a text that differs from onScreen_ at most in digits
    QString laidOut_;
    QPoint origin_;   // of the layout in the box
    QRect textArea_;  // what the text may cover
    std::vector<qreal> cellX_; // where each character of the layout begins, and where the last ends
    std::vector<std::pair<qreal, qreal>> fixedInk_; // from where to where each character but a digit or a space may have ink
    Digits digits_;
    QRect digitsArea_; // while the box repaints changed digits: their area
    TAnnouncedText announced_;
};

TButton::TButton(TComponent* Owner)
    : TWinControl(std::make_unique<Button>(ParentWidget(Owner))),
      button_(static_cast<QPushButton&>(Widget()))
{
    [[maybe_unused]] static const bool accessible = (QAccessible::installFactory(FormButtonAccessible), true);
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
    : TWinControl(std::make_unique<TextBox>(ParentWidget(Owner))),
      edit_(static_cast<TextBox&>(Widget()))
{
    auto* style = new EditStyle; // owned by the text box, which it must outlive
    style->setParent(&edit_);
    edit_.setStyle(style);
    edit_.setFocusPolicy(Qt::StrongFocus);
}

void TEdit::SetText(const std::string& Text)
{
    ShowWhenHeard([this, shown = QString::fromStdString(Text)] { edit_.Show(shown); });
}

void TEdit::Refresh()
{
    if (!edit_.DrawsItself())
        TWinControl::Refresh();
}
