// Plays COUNT tones of 20 ms from FIRST Hz up through the sound device, as a sweep does,
// and prints the wall-clock time at which each Beep returned, one per line, in seconds.
#include "Windows.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: play_tones FIRST COUNT\n");
        return 2;
    }
    const int first = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    for (int f = first; f < first + count; ++f) {
        Beep(f, 20);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        std::printf("%.6f\n", std::chrono::duration<double>(now).count());
    }
    return 0;
}
