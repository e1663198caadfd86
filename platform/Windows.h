#pragma once
// The few system calls the program makes: tones, sleeping, and window messages.
#include "TonePlayer.h"

#include <cstdint>

class TWinControl;

using BOOL = int;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HWND = TWinControl*;

constexpr UINT WM_USER = 0x0400;
constexpr UINT PBM_SETBARCOLOR = WM_USER + 9;

// Plays a tone of Frequency Hz for Duration ms through the sound device and returns when
// the next tone can follow without a gap. Without a sound device it is silent but still
// takes its time.
BOOL Beep(DWORD Frequency, DWORD Duration);

// Fades out what plays and lets the sound device go; waits a bounded time, never on a hung
// sound server for more than about 300 ms. After it Beep is silent.
void EndSound();

void Sleep(DWORD Milliseconds);

// Delivers a message to a control's window (Controls.cpp).
LRESULT SendMessageA(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
