#include "Unit1.h"

#include "Dialogs.h"
#include "Windows.h"

#include <functional>

TForm1* Form1 = nullptr;
std::atomic<bool> Beeping = false;
bool BlinkOn = false;
TMyThread* MyThread = nullptr;
std::atomic<unsigned> SweepNumber = 0;

namespace {

constexpr int FirstFrequency = 1;
constexpr int LastFrequency = 5000;
constexpr int ToneMs = 20;

std::string Reading(int Value)
{
    return IntToStr(Value) + " / 10000 Hertz";
}

} // namespace

// Whether this worker's sweep has been neither stopped nor followed by a newer one. A start
// numbers its sweep before it sets Beeping, so a Beeping that is true again after a stop
// always comes with a newer number.
bool TMyThread::StillRuns() const
{
    return Beeping && SweepNumber == Sweep;
}

void TMyThread::Execute()
{
    // A change of the display runs on the UI thread only while this sweep still runs.
    auto ShowIfRunning = [this](const std::function<void()>& Change) {
        Synchronize([&] {
            if (StillRuns())
                Change();
        });
    };
    try {
        for (int f = FirstFrequency; f <= LastFrequency; ++f) {
            if (!StillRuns())
                return;
            Beep(f, ToneMs);
            ShowIfRunning([f] {
                Form1->Edit1->SetText(Reading(2 * f));
                Form1->Edit1->Refresh();
                Form1->ProgressBar1->SetPosition(2 * f);
            });
        }
        ShowIfRunning([] {
            Form1->ProgressBar1->SetPosition(0);
            Beeping = false;
        });
    } catch (...) {
        // A sweep that fails ends as if stopped, unless a newer one runs by now.
        Synchronize([this] {
            if (StillRuns())
                Beeping = false;
        });
        throw;
    }
}

void TForm1::Button3Click(TObject* /*Sender*/)
{
    if (Beeping) {
        ShowMessage("Der Beep ist doch schon längst an du Hirni !!!");
        return;
    }
    ++SweepNumber;
    Beeping = true;
    try {
        MyThread = TThread::Create<TMyThread>();
    } catch (...) {
        Beeping = false; // no sweep runs; the application reports why
        throw;
    }
}

void TForm1::Button2Click(TObject* /*Sender*/)
{
    if (!Beeping) {
        ShowMessage("Der Beep ist doch schon längst aus du Hirni !!!");
        return;
    }
    Beeping = false;
    Sleep(500);
    ProgressBar1->SetPosition(0);
    ProgressBar1->Refresh();
    Edit1->SetText(Reading(0));
    Edit1->Refresh();
}

void TForm1::Timer1Timer(TObject* /*Sender*/)
{
    if (Beeping) {
        PaintRing(Button2, BlinkOn, clRed);
        PaintRing(Button3, false, clRed);
    } else {
        PaintRing(Button3, BlinkOn, clLime);
        PaintRing(Button2, false, clLime);
    }
    BlinkOn = !BlinkOn;
}

void TForm1::FormCreate(TObject* /*Sender*/)
{
    Beeping = false;
    BlinkOn = false;
    SendMessageA(ProgressBar1->Handle(), PBM_SETBARCOLOR, 0, clNavy);
}

void TForm1::PaintRing(TButton* Button, bool On, TColor Colour)
{
    Canvas->Brush.Color = On ? Colour : clGray;
    Canvas->FillRect(RingRect(Button, 5));
}

TRect RingRect(const TControl* Control, int Margin)
{
    return {Control->Left() - Margin, Control->Top() - Margin, Control->Left() + Control->Width() + Margin,
            Control->Top() + Control->Height() + Margin};
}
