// The form definition of TForm1: what the window holds, where, and which handlers its
// events call. Laid out at 96 dpi.
#include "Unit1.h"

using Def = TFormDefinition<TForm1>;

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
        .Font = {.Name = "Tahoma", .Height = -11, .Color = clWindowText},
        .Caption = "The Chirpomat by Valdorn --> valdorn.example",
    },
    .OnCreate = &TForm1::FormCreate,
    .Components = {
        Def::Button{
            .Field = &TForm1::Button2,
            .Name = "Button2",
            .Left = 280, .Top = 33, .Width = 121, .Height = 25,
            .Caption = "Dead It",
            .Default = true,
            .TabOrder = 0,
            .OnClick = &TForm1::Button2Click,
        },
        Def::Button{
            .Field = &TForm1::Button3,
            .Name = "Button3",
            .Left = 8, .Top = 33, .Width = 121, .Height = 25,
            .Caption = "Beep It",
            .Default = true,
            .TabOrder = 1,
            .OnClick = &TForm1::Button3Click,
        },
        Def::Edit{
            .Field = &TForm1::Edit1,
            .Name = "Edit1",
            .Left = 143, .Top = 33, .Width = 121, .Height = 21,
            .Text = "0/1000 Hertz",
            .TabOrder = 2,
            .AccessibleName = "Reading",
        },
        Def::ProgressBar{
            .Field = &TForm1::ProgressBar1,
            .Name = "ProgressBar1",
            .Left = 8, .Top = 8, .Width = 393, .Height = 19,
            .Min = 0, .Max = 10000, .Position = 10,
            .TabOrder = 3,
            .AccessibleName = "Sweep progress",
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
