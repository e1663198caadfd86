#pragma once
// What the layer's units and their tests share beyond the program's view of them: the
// toolkit objects behind the components, and the state of the hand-off to the UI thread.
#include <cstddef>

// The hand-offs that wait in Synchronize for the UI thread.
std::size_t WaitingHandoffs();
