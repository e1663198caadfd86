#include "ExtCtrls.h"

#include <QTimer>

// A timer has nothing to place in its owner, which frees it.
TTimer::TTimer(TComponent* /*Owner*/) : timer_(std::make_unique<QTimer>())
{
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(1000);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { CallEvent(OnTimer, this); });
}

TTimer::~TTimer() = default;

int TTimer::Interval() const { return timer_->interval(); }
void TTimer::SetInterval(int Milliseconds) { timer_->setInterval(Milliseconds); }

void TTimer::SetEnabled(bool Enabled)
{
    if (Enabled)
        timer_->start();
    else
        timer_->stop();
}
