// The program's window with the same controls at the same places, and nothing behind them.
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle("Bare window");
    window.setFixedSize(405, 65);
    window.move(0, 0);

    QProgressBar bar(&window);
    bar.setGeometry(8, 8, 393, 19);
    bar.setRange(0, 10000);
    bar.setTextVisible(false);
    QPushButton beep("Beep It", &window);
    beep.setGeometry(8, 33, 121, 25);
    QLineEdit reading("0 / 10000 Hertz", &window);
    reading.setGeometry(143, 33, 121, 21);
    QPushButton stop("Dead It", &window);
    stop.setGeometry(280, 33, 121, 25);

    window.show();
    return application.exec();
}
