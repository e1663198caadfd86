#pragma once
// The desktop's D-Bus buses, which the toolkit connects to as it starts and then waits for
// without end: the session bus, and the accessibility bus beside it.

// Asks the session bus and the accessibility bus that the environment names whether they
// answer, each within a bounded time. One that does not (its daemon hangs, or whatever
// listens there never speaks) is said in one line on standard error and left out: the
// program goes on without the session bus, or without accessibility. Called before the
// toolkit starts.
void LeaveOutSilentBuses();
