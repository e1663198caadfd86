#pragma once
// What the user is told of the sound, decided apart from the device: each thing once, and a
// loss only once it lasts, so that a server's usual hiccups go unsaid. Every moment is given
// by the caller, so that a test can run it on a clock of its own.
#include "StreamPlan.h"

#include <chrono>
#include <string>
#include <vector>

class SoundLines {
public:
    using State = StreamPlan::State;
    using Time = StreamPlan::Time;
    using Lines = std::vector<std::string>; // each without its newline

    // The server's stream entered Now; Why is what the server or the system said.
    Lines Changed(State Now, const std::string& Why, Time At);
    // A tone of Frequency Hz is played, on a sink that runs at SinkRate (0: not known).
    Lines Playing(int Frequency, int SinkRate, Time At);
    // The first connection was waited for, and the server did not answer.
    Lines Unanswered();
    // Neither a server nor a device of SDL's takes the tones.
    Lines NoDevice(const std::string& Why);
    // SDL's device plays the tones.
    void DeviceOpened();
    // The sink that PULSE_SINK names is not there, and the server's default plays instead.
    Lines SinkMissing(const std::string& Name);
    // The tones could not be queued in time, and the sound has a hole.
    Lines FellBehind();

    // A stream that is suspended or takes nothing for less than this is not told of: it is
    // heard again as soon as the server takes samples.
    static constexpr std::chrono::milliseconds UnheardTold{500};

private:
    // Whether the user was last told that the tones are heard.
    enum class Told { Nothing, Heard, Unheard };

    Told told_ = Told::Nothing;
    Time unheardSince_{}; // the stream suspended or stalled, untold yet
    const char* unheard_ = ""; // which, in the words the user is told
    int limitToldFor_ = 0;     // the sink rate whose limit the user was told of
    bool sinkMissingTold_ = false;
    bool behindTold_ = false;
};
