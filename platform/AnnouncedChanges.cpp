#include "AnnouncedChanges.h"

#include <QLineEdit>
#include <QProgressBar>

namespace {

// The events that a change of text or value raises, and that TellChanged tells anew.
bool IsChangeEvent(QAccessible::Event Type)
{
    switch (Type) {
    case QAccessible::TextInserted:
    case QAccessible::TextRemoved:
    case QAccessible::TextUpdated:
    case QAccessible::TextCaretMoved:
    case QAccessible::ValueChanged:
        return true;
    default:
        return false;
    }
}

} // namespace

TAnnouncedChanges* TAnnouncedChanges::making_ = nullptr;
QAccessible::UpdateHandler TAnnouncedChanges::passOn_ = nullptr;

TAnnouncedChanges::TAnnouncedChanges(QWidget& Control) : control_(Control)
{
    due_.setSingleShot(true);
    due_.callOnTimeout([this] { Tell(); });
}

TAnnouncedChanges::Making::Making(TAnnouncedChanges& Changes) : changes_(Changes), inner_(making_ != nullptr)
{
    if (inner_)
        return;
    if (!changes_.held_)
        changes_.KeepTold();
    making_ = &changes_;
    passOn_ = QAccessible::installUpdateHandler(Hold);
}

TAnnouncedChanges::Making::~Making()
{
    if (inner_)
        return;
    QAccessible::installUpdateHandler(passOn_);
    making_ = nullptr;
    if (!changes_.held_ || changes_.due_.isActive())
        return;
    const auto sinceTold = std::chrono::milliseconds(changes_.sinceTold_.isValid() ? changes_.sinceTold_.elapsed() : 0);
    if (!changes_.sinceTold_.isValid() || sinceTold >= Interval)
        changes_.Tell();
    else
        changes_.due_.start(Interval - sinceTold);
}

// The toolkit calls this for each accessibility event while a change is made, on the UI
// thread. Events of other controls, or of another kind, go on as they came.
void TAnnouncedChanges::Hold(QAccessibleEvent* Event)
{
    if (making_ && Event->object() == &making_->control_ && IsChangeEvent(Event->type())) {
        making_->held_ = true;
        return;
    }
    // With no handler installed the toolkit hands the event to its platform's bridge.
    QAccessible::installUpdateHandler(passOn_);
    QAccessible::updateAccessibility(Event);
    QAccessible::installUpdateHandler(Hold);
}

void TAnnouncedChanges::Tell()
{
    due_.stop();
    held_ = false;
    sinceTold_.start();
    TellChanged();
}

TAnnouncedText::TAnnouncedText(QLineEdit& Edit) : TAnnouncedChanges(Edit), edit_(Edit) {}

void TAnnouncedText::KeepTold()
{
    text_ = edit_.text();
    cursor_ = edit_.cursorPosition();
}

void TAnnouncedText::TellChanged()
{
    if (edit_.text() != text_) {
        QAccessibleTextUpdateEvent updated(&edit_, 0, text_, edit_.text());
        QAccessible::updateAccessibility(&updated);
    }
    if (edit_.cursorPosition() != cursor_) {
        QAccessibleTextCursorEvent moved(&edit_, edit_.cursorPosition());
        QAccessible::updateAccessibility(&moved);
    }
}

TAnnouncedValue::TAnnouncedValue(QProgressBar& Bar) : TAnnouncedChanges(Bar), bar_(Bar) {}

void TAnnouncedValue::KeepTold()
{
    value_ = bar_.value();
}

void TAnnouncedValue::TellChanged()
{
    if (bar_.value() != value_) {
        QAccessibleValueChangeEvent changed(&bar_, bar_.value());
        QAccessible::updateAccessibility(&changed);
    }
}
