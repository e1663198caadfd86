#pragma once
// Simple modal message boxes, titled with the application's title.
#include <string>

// Shows Text with no icon and one "OK" button, which Enter and Escape press too; returns
// when the box is dismissed. Timers and threads go on meanwhile.
void ShowMessage(const std::string& Text);

// The same with the error icon.
void ShowError(const std::string& Text);
