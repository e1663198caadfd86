// Plays COUNT tones of 20 ms from FIRST Hz up, each 1 Hz higher, the simple way: for every
// tone the sound device is opened, the tone queued, its end awaited and the device closed.
//   naive_tones FIRST COUNT
#include <SDL.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string_view>
#include <vector>

namespace {

constexpr int Rate = 48000;
constexpr int ToneMs = 20;
constexpr float Amplitude = 0.3f;

bool ParsePositive(std::string_view text, int& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value > 0;
}

// One tone from phase 0, as a player that knows nothing of the tone before it makes it.
std::vector<float> Tone(int frequency)
{
    std::vector<float> samples(Rate * ToneMs / 1000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = Amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * double(i) / Rate));
    return samples;
}

bool PlayTone(int frequency)
{
    SDL_AudioSpec wanted{};
    wanted.freq = Rate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 1;
    wanted.samples = 512;
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
    if (!device)
        return false;
    const std::vector<float> samples = Tone(frequency);
    SDL_QueueAudio(device, samples.data(), static_cast<Uint32>(samples.size() * sizeof(float)));
    SDL_PauseAudioDevice(device, 0);
    while (SDL_GetQueuedAudioSize(device) > 0 && SDL_GetAudioDeviceStatus(device) == SDL_AUDIO_PLAYING)
        SDL_Delay(1);
    SDL_CloseAudioDevice(device);
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    int first = 0;
    int count = 0;
    if (argc != 3 || !ParsePositive(argv[1], first) || !ParsePositive(argv[2], count)) {
        std::fprintf(stderr, "usage: naive_tones FIRST COUNT (positive whole numbers)\n");
        return 2;
    }
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "naive_tones: no sound: %s\n", SDL_GetError());
        return 1;
    }
    for (int f = first; f < first + count; ++f) {
        if (!PlayTone(f)) {
            std::fprintf(stderr, "naive_tones: cannot open the sound device: %s\n", SDL_GetError());
            SDL_Quit();
            return 1;
        }
    }
    SDL_Quit();
    return 0;
}
