// The program's window with the same controls at the same places, and plain Qt behind them.
// "Beep It" starts what a sweep costs the window and no more: a worker that hands the UI
// thread the text and the bar's value every 20 ms, waiting until each is shown, as the
// program does; the text box is repainted at once, the bar when its value changes.
//   bare_window [STEPS]   (5000 unless told)
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <thread>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const int steps = argc > 1 ? QString(argv[1]).toInt() : 5000;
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

    std::atomic<bool> finished = false;
    std::jthread worker; // after the widgets: joined before they go
    QObject::connect(&beep, &QPushButton::clicked, [&] {
        if (worker.joinable())
            return;
        worker = std::jthread([&](std::stop_token stopping) {
            const auto start = std::chrono::steady_clock::now();
            for (int f = 1; f <= steps && !stopping.stop_requested(); ++f) {
                std::this_thread::sleep_until(start + f * std::chrono::milliseconds(20));
                QMetaObject::invokeMethod(&window, [&, f] {
                    reading.setText(QString::number(2 * f) + " / 10000 Hertz");
                    reading.repaint();
                    bar.setValue(2 * f);
                }, Qt::BlockingQueuedConnection);
            }
            finished = true;
        });
    });

    window.show();
    const int code = application.exec();
    // A hand-off the worker waits on still needs serving before it can be joined.
    worker.request_stop();
    while (worker.joinable() && !finished)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return code;
}
