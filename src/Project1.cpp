// The program: one window that sweeps a tone from 1 Hz to 5000 Hz.
#include "Forms.h"
#include "Unit1.h"

int main(int argc, char* argv[])
{
    Application->Initialize(argc, argv);
    Application->CreateForm(Form1);
    Application->Run();
    return 0;
}
