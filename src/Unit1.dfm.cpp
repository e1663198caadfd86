// The form definition of TForm1: what the window holds, where, and which handlers its
// events call. Laid out at 96 dpi.
#include "Unit1.h"

using Def = TFormDefinition<TForm1>;

// Laid out by hand, a control a block.
// clang-format off
const Def TForm1::Definition = {
    .Window = {
        .Name = "Form1",
        .Left = 0,
        .Top = 0,
        .ClientWidth = 405,
        .ClientHeight = 65,
        .BorderStyle = bsDialog,
        .BorderIcons = biSystemMenu,
        .Color = clGray,
        .Font = {.Name = "Tahoma", .Height = -11},
        .Caption = "The Chirpomat by Valdorn --> valdorn.example",
    },
    .OnCreate = &TForm1::FormCreate,
    .Components = {
        Def::Button{
            .Field = &TForm1::Button2,
            .Control = {.Name = "Button2", .Left = 280, .Top = 33, .Width = 121, .Height = 25, .TabOrder = 0},
            .Caption = "Dead It",
            .Default = true,
            .OnClick = &TForm1::Button2Click,
        },
        Def::Button{
            .Field = &TForm1::Button3,
            .Control = {.Name = "Button3", .Left = 8, .Top = 33, .Width = 121, .Height = 25, .TabOrder = 1},
            .Caption = "Beep It",
            .Default = true,
            .OnClick = &TForm1::Button3Click,
        },
        Def::Edit{
            .Field = &TForm1::Edit1,
            .Control = {.Name = "Edit1", .Left = 143, .Top = 33, .Width = 121, .Height = 21, .TabOrder = 2,
                        .AccessibleName = "Reading"},
            .Text = "0/1000 Hertz",
        },
        Def::ProgressBar{
            .Field = &TForm1::ProgressBar1,
            .Control = {.Name = "ProgressBar1", .Left = 8, .Top = 8, .Width = 393, .Height = 19, .TabOrder = 3,
                        .AccessibleName = "Sweep progress"},
            .Min = 0, .Max = 10000, .Position = 10,
        },
        Def::Timer{
            .Field = &TForm1::Timer1,
            .Name = "Timer1",
            .Interval = 300,
            .Enabled = true,
            .OnTimer = &TForm1::Timer1Timer,
        },
    },
};
// clang-format on
