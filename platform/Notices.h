#pragma once
// The lines the sound path has for the user, written to standard error by a thread of their
// own: a stderr that blocks (a paused terminal, a pipe nobody reads) or that is gone holds up
// no thread that plays or paces tones, nor the program's end.
#include <string>

// Queues Line (without its newline) and returns at once. Lines that find the queue full are
// lost; so is one whose reader has gone.
void Notify(std::string Line);

// Makes the queue now: an object whose destructor may notify calls it in its constructor, so
// that the queue outlives it at the program's end.
void PrepareNotices();
