#include "Unit1.h"

#include "Dialogs.h"
#include "Windows.h"

#include <functional>

TForm1* Form1 = nullptr;
std::atomic<bool> Beeping = false;
bool BlinkOn = false;
TMyThread* MyThread = nullptr;

namespace {

constexpr int FirstFrequency = 1;
constexpr int LastFrequency = 5000;
constexpr int ToneMs = 20;

std::string Reading(int Value)
{
    return IntToStr(Value) + " / 10000 Hertz";
}

} // namespace

void TMyThread::Execute()
{
    // Runs a change of the display on the UI thread, unless this sweep has been stopped or
    // another one started meanwhile; says whether it ran.
    auto ShowIfCurrent = [this](const std::function<void()>& Change) {
        bool current = false;
        Synchronize([&] {
            current = Beeping && MyThread == this;
            if (current)
                Change();
        });
        return current;
    };
    try {
        for (int f = FirstFrequency; f <= LastFrequency; ++f) {
            if (!Beeping)
                return;
            Beep(f, ToneMs);
            const bool shown = ShowIfCurrent([f] {
                Form1->Edit1->SetText(Reading(2 * f));
                Form1->Edit1->Refresh();
                Form1->ProgressBar1->SetPosition(2 * f);
            });
            if (!shown)
                return;
        }
        ShowIfCurrent([] {
            Form1->ProgressBar1->SetPosition(0);
            Beeping = false;
        });
    } catch (...) {
        // A sweep that fails ends as if stopped, unless a newer one runs by now.
        Synchronize([this] {
            if (MyThread == this)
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
