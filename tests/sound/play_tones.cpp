// Plays sweeps of 20 ms tones through the sound device, as the program's worker does, and
// prints the wall-clock time at which each Beep returned, one per line, in seconds.
//   play_tones FIRST:COUNT [pause:MS FIRST:COUNT ...]
#include "Windows.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: play_tones FIRST:COUNT [pause:MS FIRST:COUNT ...]\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string part = argv[i];
        const auto colon = part.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "play_tones: %s is not FIRST:COUNT or pause:MS\n", argv[i]);
            return 2;
        }
        const int value = std::stoi(part.substr(colon + 1));
        if (part.starts_with("pause:")) {
            std::printf("pause\n");
            std::fflush(stdout);
            Sleep(value);
            continue;
        }
        const int first = std::stoi(part.substr(0, colon));
        for (int f = first; f < first + value; ++f) {
            Beep(f, 20);
            std::printf("%.6f\n", Now());
        }
        std::fflush(stdout);
    }
    Sleep(200); // the last tone is heard to its end; ending the program fades out what plays
    return 0;
}
