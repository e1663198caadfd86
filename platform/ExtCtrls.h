#pragma once
// The timer.
#include "Classes.h"

#include <memory>

class QTimer;

// Calls OnTimer every Interval ms on the UI thread while enabled. Ticks that fall due
// while the UI thread is busy are not made up.
class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* Owner);
    ~TTimer() override;

    int Interval() const;
    void SetInterval(int Milliseconds);
    void SetEnabled(bool Enabled);

    TNotifyEvent OnTimer;

private:
    std::unique_ptr<QTimer> timer_;
};
