#pragma once
// The main window and the worker that plays a sweep.
#include "Classes.h"
#include "ComCtrls.h"
#include "Controls.h"
#include "ExtCtrls.h"
#include "FormDefinition.h"
#include "Forms.h"
#include "Graphics.h"
#include "StdCtrls.h"

#include <atomic>

class TForm1 : public TForm {
public: // bound by name from the form definition
    TButton* Button2 = nullptr;
    TButton* Button3 = nullptr;
    TEdit* Edit1 = nullptr;
    TProgressBar* ProgressBar1 = nullptr;
    TTimer* Timer1 = nullptr;
    void Button3Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Timer1Timer(TObject* Sender);
    void FormCreate(TObject* Sender);

    static const TFormDefinition<TForm1> Definition;

private:
    void PaintRing(TButton* Button, bool On, TColor Colour);
};

extern std::atomic<unsigned> SweepNumber; // counts the starts: which sweep is the newest

// One sweep: 5000 tones from 1 Hz up, each followed by its reading on the form.
class TMyThread : public TThread {
protected:
    void Execute() override;

private:
    bool StillRuns() const;
    const unsigned Sweep = SweepNumber; // the sweep it plays, numbered when it is created
};

extern TForm1* Form1;
extern std::atomic<bool> Beeping; // a sweep runs
extern bool BlinkOn;              // phase of the blinking ring; UI thread only
extern TMyThread* MyThread;       // the worker started last

// The rectangle of Control grown by Margin on every side.
TRect RingRect(const TControl* Control, int Margin);
