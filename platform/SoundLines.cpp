#include "SoundLines.h"

#include "ProcessEnding.h"

#include <utility>

namespace {

// A line of the program's own: "chirpomat: What".
std::string Line(const std::string& What)
{
    return ProgramName() + ": " + What;
}

// A line that says the tones go on unheard, and why if anything says.
std::string SilentLine(const std::string& What, const std::string& Why = "")
{
    return Line(What + (Why.empty() ? "" : " (" + Why + ")") + ": the tones go on silently");
}

} // namespace

SoundLines::Lines SoundLines::Changed(State Now, const std::string& Why, Time At)
{
    Lines said;
    switch (Now) {
    case State::Corked:
    case State::Flowing:
        if (told_ == Told::Unheard)
            said.push_back(Line("the sound device is back"));
        told_ = Told::Heard;
        break;
    case State::Suspended:
    case State::Stalled:
        // Told once it lasts: a server wakes a sink by suspending it for a moment, and one
        // that was idle may take a while to ask for samples.
        if (told_ != Told::Unheard && unheardSince_ == Time{}) {
            unheardSince_ = At;
            unheard_ = Now == State::Suspended ? "the sound device is suspended" : "the sound device went away";
        }
        return said;
    case State::Lost:
    case State::Refused:
        // The first connection's loss is told by Unanswered or NoDevice, which know more.
        if (told_ == Told::Heard) {
            told_ = Told::Unheard;
            said.push_back(SilentLine("the sound device went away"));
        }
        break;
    case State::Denied:
        if (told_ != Told::Unheard)
            said.push_back(SilentLine("the sound server refused the connection", Why));
        told_ = Told::Unheard;
        break;
    case State::Failed:
        if (told_ != Told::Unheard)
            said.push_back(SilentLine("no sound device", Why));
        told_ = Told::Unheard;
        break;
    case State::Idle:
    case State::Connecting:
    case State::Ended:
        break;
    }
    unheardSince_ = {};
    return said;
}

SoundLines::Lines SoundLines::Playing(int Frequency, int SinkRate, Time At)
{
    Lines said;
    if (unheardSince_ != Time{} && At - unheardSince_ >= UnheardTold) {
        unheardSince_ = {};
        told_ = Told::Unheard;
        said.push_back(SilentLine(unheard_));
    }
    if (SinkRate && Frequency > SinkRate / 2 && limitToldFor_ != SinkRate) {
        limitToldFor_ = SinkRate;
        said.push_back(Line("the sound device plays tones only up to " + std::to_string(SinkRate / 2) +
                            " Hz, half its rate of " + std::to_string(SinkRate) + " Hz: higher ones are not heard"));
    }
    return said;
}

SoundLines::Lines SoundLines::Unanswered()
{
    if (told_ != Told::Nothing)
        return {};
    told_ = Told::Unheard;
    return {SilentLine("the sound server does not answer")};
}

SoundLines::Lines SoundLines::NoDevice(const std::string& Why)
{
    if (told_ == Told::Unheard)
        return {};
    told_ = Told::Unheard;
    return {SilentLine("no sound device", Why)};
}

void SoundLines::DeviceOpened()
{
    told_ = Told::Heard;
}

SoundLines::Lines SoundLines::SinkMissing(const std::string& Name)
{
    if (std::exchange(sinkMissingTold_, true))
        return {};
    return {Line("the sound device \"" + Name + "\" that PULSE_SINK names is not there: the tones play on the default one")};
}

SoundLines::Lines SoundLines::FellBehind()
{
    if (std::exchange(behindTold_, true))
        return {};
    return {Line("the tones fall behind their pace: the program gets too little processor time")};
}
