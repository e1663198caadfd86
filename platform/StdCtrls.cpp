#include "StdCtrls.h"

#include <QLineEdit>
#include <QPushButton>

TButton::TButton(TComponent* Owner)
    : TWinControl(Owner, std::make_unique<QPushButton>(ParentWidget(Owner))),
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
    : TWinControl(Owner, std::make_unique<QLineEdit>(ParentWidget(Owner))),
      edit_(static_cast<QLineEdit&>(Widget()))
{
    edit_.setFocusPolicy(Qt::StrongFocus);
}

void TEdit::SetText(const std::string& Text)
{
    edit_.setText(QString::fromStdString(Text));
}
