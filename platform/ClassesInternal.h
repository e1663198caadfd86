#pragma once
// What the layer's other units reach of the hand-off to the UI thread beyond the program's
// view: a sweep's display waits until its tone is heard, and which thread serves it.
#include <functional>

// A change of what a control shows, on the UI thread. Made by a hand-off that follows a tone
// still to be heard, it is shown once that tone is heard, after the changes before it; made
// otherwise, it drops the changes that still wait and is shown at once.
void ShowWhenHeard(std::function<void()> Change);

// Whether the caller runs on the UI thread, where the hand-offs are served.
bool OnUiThread();
