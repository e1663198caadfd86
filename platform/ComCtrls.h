#pragma once
// The progress bar, which always fills smoothly.
#include "Controls.h"

class ProgressBar;

class TProgressBar : public TWinControl {
public:
    explicit TProgressBar(TComponent* Owner);

    void SetRange(int Min, int Max);
    void SetPosition(int Position);

    // PBM_SETBARCOLOR sets the colour of the fill.
    LRESULT WndProc(UINT Message, WPARAM WParam, LPARAM LParam) override;

private:
    void ShowPosition(int Position);

    ProgressBar& bar_;
};
