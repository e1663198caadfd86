// What the user is told of the sound, line by line as standard error shows it, on a clock of
// the test's own.
#include "SoundLines.h"
#include "ProcessEnding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using State = SoundLines::State;
using Lines = SoundLines::Lines;

namespace {

// Compares whole lines, program name included, so any change of wording in SoundLines has to be
// made here too. The tests drive one SoundLines object through state changes, tones and failures,
// and compare the list of lines that each call returns; an empty list means that the user is told
// nothing. Time passes only where a test moves its own clock, so limits are checked to the
// millisecond without waiting. The ways of losing the sound run through a table, which pairs what
// happened before with what the loss then says.
const std::string BackLine = "chirpomat: the sound device is back";
const std::string WentAwayLine = "chirpomat: the sound device went away: the tones go on silently";
const std::string SuspendedLine = "chirpomat: the sound device is suspended: the tones go on silently";
const std::string UnansweredLine = "chirpomat: the sound server does not answer: the tones go on silently";
const std::string BehindLine =
    "chirpomat: the tones fall behind their pace: the program gets too little processor time";

// Each test names the program as the installed one is named, and gives the test run its
// own name back afterwards.
class Told : public testing::Test {
protected:
    void SetUp() override
    {
        // The name is saved before it is replaced. The other way round, TearDown would give the
        // later tests "chirpomat" instead of their own name.
        runName_ = ProgramName();
        NameTheProgram("chirpomat");
    }
    void TearDown() override { NameTheProgram(runName_); }

public:
    // Public because the functions in the LossCase table reach the fixture from outside, through a
    // Told&.
    SoundLines lines;
    // An hour past the clock's zero, so that no moment of a test coincides with a default Time{}.
    SoundLines::Time now = SoundLines::Time{} + 1h;

    Lines Changed(State Now, const std::string& Why = "") { return lines.Changed(Now, Why, now); }
    // The defaults keep the rate limit out of tests about other lines: 440 Hz is far below 24000
    // Hz, half of 48000.
    Lines Playing(int Frequency = 440, int SinkRate = 48000) { return lines.Playing(Frequency, SinkRate, now); }

private:
    std::string runName_;
};

// The line depends on no state: the changes in between return lines of their own, which are
// dropped here, and they do not make FellBehind speak a second time.
TEST_F(Told, FallingBehindOnceForTheWholeRun)
{
    EXPECT_EQ(lines.FellBehind(), Lines{BehindLine});
    EXPECT_EQ(lines.FellBehind(), Lines{});
    // Not even after the sound went away and came back.
    Changed(State::Flowing);
    Changed(State::Lost);
    Changed(State::Flowing);
    EXPECT_EQ(lines.FellBehind(), Lines{});
}

// One line for the whole object, not one per name: the second sink, "another", is passed over as
// well.
TEST_F(Told, MissingSinkByItsNameOnce)
{
    EXPECT_EQ(lines.SinkMissing("alsa_output.usb-headset"),
              Lines{"chirpomat: the sound device \"alsa_output.usb-headset\" that PULSE_SINK names is not there: the "
                    "tones play on the default one"});
    EXPECT_EQ(lines.SinkMissing("alsa_output.usb-headset"), Lines{});
    EXPECT_EQ(lines.SinkMissing("another"), Lines{});
}

// The limit is half the sink's rate and is itself still heard: at 8000 Hz, 4000 passes and 4001 is
// told. A rate of 0 means not known and sets no limit.
TEST_F(Told, ToneAboveHalfTheSinkRateOncePerRate)
{
    const Lines limitAt8000{"chirpomat: the sound device plays tones only up to 4000 Hz, half its rate of 8000 Hz: "
                            "higher ones are not heard"};
    EXPECT_EQ(Playing(4000, 8000), Lines{}) << "half the rate is heard";
    EXPECT_EQ(Playing(4001, 8000), limitAt8000);
    EXPECT_EQ(Playing(4002, 8000), Lines{});
    EXPECT_EQ(Playing(5000, 0), Lines{}) << "a sink of a rate not known";
    EXPECT_EQ(Playing(5000, 44100), Lines{}) << "under half of 44100 Hz";
    EXPECT_EQ(Playing(4001, 6000),
              Lines{"chirpomat: the sound device plays tones only up to 3000 Hz, half its rate of 6000 Hz: higher "
                    "ones are not heard"});
    // Rates of 0, 44100 and 6000 came in between, and the 8000 line is told again, so a rate once
    // told of is not silenced for good.
    EXPECT_EQ(Playing(4001, 8000), limitAt8000) << "a sink of that rate again";
}

// A stream that stops taking the tones is told of once that lasts, as a tone plays.
struct UnheardCase {
    // Becomes the suffix of the test's name, so it has to be unique within the table and made of
    // letters and digits.
    const char* name;
    State state;
    std::string line;
};
// GoogleTest finds this by the argument's type and prints the name where a case fails; without it
// the struct would appear as raw bytes.
void PrintTo(const UnheardCase& c, std::ostream* os) { *os << c.name; }

class Unheard : public Told, public testing::WithParamInterface<UnheardCase> {};

// The line comes from Playing, not from the change of state: the change only starts the count, and
// the first tone at or after UnheardTold tells it.
TEST_P(Unheard, IsToldOnceItLastsAndTheReturnOnce)
{
    const UnheardCase c = GetParam();
    EXPECT_EQ(Changed(State::Flowing), Lines{});
    EXPECT_EQ(Changed(c.state), Lines{});
    now += SoundLines::UnheardTold - 1ms;
    EXPECT_EQ(Playing(), Lines{}) << "not yet lasting";
    // A repeated state must not restart the count. If it did, the tone 1 ms later would come far
    // too early and return nothing.
    EXPECT_EQ(Changed(c.state), Lines{}) << "said again, it still counts from the first time";
    now += 1ms;
    EXPECT_EQ(Playing(), Lines{c.line});
    now += 1s;
    EXPECT_EQ(Playing(), Lines{});
    EXPECT_EQ(Changed(c.state), Lines{});
    now += 1s;
    EXPECT_EQ(Playing(), Lines{}) << "told already";
    // Corked is enough to count as back, though no tone flows yet; the Flowing that follows has
    // nothing to add.
    EXPECT_EQ(Changed(State::Corked), Lines{BackLine});
    EXPECT_EQ(Changed(State::Flowing), Lines{});
}

// A gap 1 ms short of the limit leaves no trace: no line for the loss, none for the return, and no
// time carried over to the next gap.
TEST_P(Unheard, IsNotToldWhenItEndsInTime)
{
    const UnheardCase c = GetParam();
    Changed(State::Flowing);
    Changed(c.state);
    now += SoundLines::UnheardTold - 1ms;
    EXPECT_EQ(Changed(State::Flowing), Lines{}) << "nothing was told, so nothing is back";
    now += 1s;
    EXPECT_EQ(Playing(), Lines{});
    // A later one counts afresh.
    Changed(c.state);
    // Had the count run on from the first gap, more than a second would have passed by now and the
    // next tone would tell the line too early.
    now += SoundLines::UnheardTold - 1ms;
    EXPECT_EQ(Playing(), Lines{});
    now += 1ms;
    EXPECT_EQ(Playing(), Lines{c.line});
}

// Going from one unheard state to another neither restarts the count nor changes the line.
// Suspended lasts 100 ms and Stalled the rest, which together make exactly UnheardTold, and the
// line is the one for Suspended.
TEST_F(Told, UnheardStreamIsToldByWhatItDidFirst)
{
    Changed(State::Flowing);
    Changed(State::Suspended);
    now += 100ms;
    Changed(State::Stalled);
    now += SoundLines::UnheardTold - 100ms;
    EXPECT_EQ(Playing(), Lines{SuspendedLine});
}

// Both states run through both tests. A stall is told in the same words as a lost connection, a
// suspended sink in words of its own.
INSTANTIATE_TEST_SUITE_P(, Unheard,
                         testing::Values(UnheardCase{"Suspended", State::Suspended, SuspendedLine},
                                         UnheardCase{"Stalled", State::Stalled, WentAwayLine}),
                         [](const auto& info) { return std::string(info.param.name); });

// What each way of losing the sound says, from each thing the user was told before.
struct LossCase {
    const char* name;
    // Brings the object to what the user knows already; the lines it returns are dropped.
    std::function<void(Told&)> before;
    // Called twice by the test, so it has to be repeatable and give the same event each time.
    std::function<Lines(Told&)> loss;
    // What the first call of loss returns; an empty list stands for a loss that is passed over in
    // silence.
    Lines said;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

// The static functions are the starting points of the table: sound heard, nothing told yet, no
// answer from the server, connection denied.
class Loss : public Told, public testing::WithParamInterface<LossCase> {
public:
    static void Heard(Told& t) { t.Changed(State::Flowing); }
    static void Nothing(Told&) {}
    static void Unanswered(Told& t) { t.lines.Unanswered(); }
    static void Denied(Told& t) { t.Changed(State::Denied, "Access denied"); }
};

// The second call checks that the same loss, reported again with no return in between, adds no
// line, whether or not the first one spoke.
TEST_P(Loss, SaysItOnce)
{
    const LossCase c = GetParam();
    c.before(*this);
    EXPECT_EQ(c.loss(*this), c.said);
    EXPECT_EQ(c.loss(*this), Lines{}) << "once";
}

const auto Lost = [](Told& t) { return t.Changed(State::Lost); };
const auto Refused = [](Told& t) { return t.Changed(State::Refused); };
const auto DeniedWhy = [](Told& t) { return t.Changed(State::Denied, "Access denied"); };
// No reason given: the line then leaves out the brackets altogether instead of showing empty ones.
const auto DeniedWithoutWhy = [](Told& t) { return t.Changed(State::Denied); };
const auto Failed = [](Told& t) { return t.Changed(State::Failed, "Too many open files"); };
// Unanswered and NoDevice are calls of their own on SoundLines, not states passed to Changed, and
// take no time.
const auto NoServer = [](Told& t) { return t.lines.Unanswered(); };
const auto NoDevice = [](Told& t) { return t.lines.NoDevice("no audio device at all"); };

const Lines DeniedLine{"chirpomat: the sound server refused the connection (Access denied): the tones go on silently"};
const Lines FailedLine{"chirpomat: no sound device (Too many open files): the tones go on silently"};
const Lines NoDeviceLine{"chirpomat: no sound device (no audio device at all): the tones go on silently"};

// Lost and Refused speak only after sound was heard; with nothing before them they stay silent.
// Denied and NoDevice speak in both cases, while a server that does not answer is told of only at
// first. Once the user knows that the tones are silent, a further loss of another kind adds
// nothing, as in FailedAfterDenied. A new way of losing the sound needs a row for each starting
// point that matters to it.
INSTANTIATE_TEST_SUITE_P(
    , Loss,
    testing::Values(LossCase{"LostWhileHeard", Loss::Heard, Lost, {WentAwayLine}},
                    LossCase{"RefusedWhileHeard", Loss::Heard, Refused, {WentAwayLine}},
                    LossCase{"FirstConnectionLostIsLeftToWhatKnowsMore", Loss::Nothing, Lost, {}},
                    LossCase{"FirstConnectionRefusedIsLeftToWhatKnowsMore", Loss::Nothing, Refused, {}},
                    LossCase{"LostAfterServerDidNotAnswer", Loss::Unanswered, Lost, {}},
                    LossCase{"DeniedAtFirst", Loss::Nothing, DeniedWhy, DeniedLine},
                    LossCase{"DeniedWhileHeard", Loss::Heard, DeniedWhy, DeniedLine},
                    LossCase{"DeniedWithoutAWord",
                             Loss::Nothing,
                             DeniedWithoutWhy,
                             {"chirpomat: the sound server refused the connection: the tones go on silently"}},
                    LossCase{"DeniedAfterServerDidNotAnswer", Loss::Unanswered, DeniedWhy, {}},
                    LossCase{"FailedAtFirst", Loss::Nothing, Failed, FailedLine},
                    LossCase{"FailedAfterDenied", Loss::Denied, Failed, {}},
                    LossCase{"ServerDoesNotAnswerAtFirst", Loss::Nothing, NoServer, {UnansweredLine}},
                    LossCase{"ServerDoesNotAnswerAfterItWasHeard", Loss::Heard, NoServer, {}},
                    LossCase{"NoDeviceAtFirst", Loss::Nothing, NoDevice, NoDeviceLine},
                    LossCase{"NoDeviceWhileHeard", Loss::Heard, NoDevice, NoDeviceLine},
                    LossCase{"NoDeviceAfterServerDidNotAnswer", Loss::Unanswered, NoDevice, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Between a loss and the return every further state is silent, whatever its kind, and each return
// arms the next loss again. The first return is told at Corked, the second at Flowing, whichever
// comes first.
TEST_F(Told, EachLossAndReturnOnceInTurn)
{
    Changed(State::Flowing);
    EXPECT_EQ(Changed(State::Lost), Lines{WentAwayLine});
    EXPECT_EQ(Changed(State::Connecting), Lines{});
    EXPECT_EQ(Changed(State::Refused), Lines{});
    EXPECT_EQ(Changed(State::Corked), Lines{BackLine});
    EXPECT_EQ(Changed(State::Flowing), Lines{});
    EXPECT_EQ(Changed(State::Lost), Lines{WentAwayLine}) << "a new loss";
    EXPECT_EQ(Changed(State::Denied, "Access denied"), Lines{}) << "still unheard";
    EXPECT_EQ(Changed(State::Flowing), Lines{BackLine});
}

// Having been told of silence is what makes a return worth a line; the sound need not have been
// heard before.
TEST_F(Told, SoundThatComesAtLastAfterNoAnswerIsBack)
{
    EXPECT_EQ(lines.Unanswered(), Lines{UnansweredLine});
    EXPECT_EQ(Changed(State::Corked), Lines{BackLine});
}

// Without a loss told there is no "back" line, and Ended after Flowing is silent where Lost would
// speak.
TEST_F(Told, ServerHeardFromTheStartSaysNothing)
{
    EXPECT_EQ(Changed(State::Connecting), Lines{});
    EXPECT_EQ(Changed(State::Corked), Lines{});
    EXPECT_EQ(Changed(State::Flowing), Lines{});
    EXPECT_EQ(Playing(), Lines{});
    EXPECT_EQ(Changed(State::Ended), Lines{});
}

} // namespace
