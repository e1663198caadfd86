#include "Dialogs.h"

#include "Forms.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

namespace {

// Stands in the middle of the screen rather than over its parent.
class CentredBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        move(screen->geometry().center() - rect().center());
    }
};

void ShowBox(QMessageBox::Icon icon, const std::string& text)
{
    QWidget* parent = Application->MainForm() ? &Application->MainForm()->Widget() : nullptr;
    CentredBox box(icon, QString::fromStdString(Application->Title), QString::fromStdString(text),
                   QMessageBox::Ok, parent);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
}

} // namespace

void ShowMessage(const std::string& Text)
{
    ShowBox(QMessageBox::NoIcon, Text);
}

void ShowError(const std::string& Text)
{
    ShowBox(QMessageBox::Critical, Text);
}
