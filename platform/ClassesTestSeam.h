#pragma once
// For the tests of the threads only: what they look at inside the hand-off to the UI thread.
#include <cstddef>

namespace TestSeam {

// The hand-offs that wait in Synchronize for the UI thread.
std::size_t WaitingHandoffs();

} // namespace TestSeam
