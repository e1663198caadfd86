// The sound server's stream on its own, with a source of the test's own: on the desktop's
// server (scripts/with-desktop), and where none listens.
#include "PulseStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using State = PulseStream::State;

namespace {

// These tests drive a PulseStream with Tones, a source that plays silence, counts its queue down
// and records what the stream reports. A test queues frames and calls Play. It then waits in
// WaitFor on conditions over the recorded fields, which the stream's calls change under a mutex
// and announce. The tests that need a live server skip where PULSE_SERVER is unset, while the one
// for a refused connection points that variable at a dead address through Server.
constexpr int Rate = 48000;

// A tone's worth of frames queued at a time, and every state the stream reports.
class Tones : public PulseStream::Source {
public:
    std::size_t Queued() override
    {
        std::lock_guard lock(mutex_);
        return queued_;
    }
    void Render(std::span<float> Out, std::span<float> Tail) override
    {
        std::lock_guard lock(mutex_);
        std::fill(Out.begin(), Out.end(), 0.0f);
        std::fill(Tail.begin(), Tail.end(), 0.0f);
        rendered_ += Out.size();
        // The smaller of the two is taken so that the unsigned count can't wrap: with 960 queued
        // and 1024 asked for, 960 go and 0 are left.
        queued_ -= std::min(queued_, Out.size());
        tailWritten_ = !Tail.empty();
        changed_.notify_all();
    }
    void Rest(std::size_t Frames) override
    {
        std::lock_guard lock(mutex_);
        rendered_ += Frames;
    }
    PulseStream::Time NextHeardAt() override { return PulseStream::Clock::now(); }
    void Heard(PulseStream::Time At, double Behind, bool Advancing, std::size_t /*Block*/) override
    {
        std::lock_guard lock(mutex_);
        heardAt_ = At;
        behind_ = Behind;
        advancing_ = Advancing;
        changed_.notify_all();
    }
    bool Idle() override { return Queued() == 0; }
    void SinkMissing(const std::string& Name) override
    {
        std::lock_guard lock(mutex_);
        missingSink_ = Name;
        changed_.notify_all();
    }
    void FellBehind() override {}
    void Starved() override {}
    // States are appended, so Reached still finds Flowing once the stream has gone on to Corked;
    // back() gives the latest.
    void Changed(State Now, const std::string& Why) override
    {
        std::lock_guard lock(mutex_);
        states_.push_back(Now);
        why_ = Why;
        changed_.notify_all();
    }
    void SinkRate(int Hz) override
    {
        std::lock_guard lock(mutex_);
        sinkRate_ = Hz;
        changed_.notify_all();
    }

    void Queue(std::size_t Frames)
    {
        std::lock_guard lock(mutex_);
        queued_ += Frames;
    }
    // Waits up to a second for Done(); says whether it came.
    template <typename Condition> bool WaitFor(Condition Done)
    {
        std::unique_lock lock(mutex_);
        // The lock is let go during the wait, so the stream's calls get in, and is held while Done
        // runs. Done must therefore read the fields directly: Queued() or Idle() would lock mutex_
        // a second time. Done is also tried before the first wait, so a change that came earlier
        // counts.
        return changed_.wait_for(lock, 1s, [&] { return Done(*this); });
    }
    bool Reached(State Wanted) const { return std::find(states_.begin(), states_.end(), Wanted) != states_.end(); }

    std::vector<State> states_;
    std::string why_;
    std::size_t rendered_ = 0;
    std::size_t queued_ = 0;
    bool tailWritten_ = false; // with the last samples rendered
    PulseStream::Time heardAt_{};
    // Starts below zero, so a check for 0 or more fails if Heard was never called.
    double behind_ = -1;
    bool advancing_ = false;
    std::string missingSink_;
    int sinkRate_ = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// PULSE_SERVER as the test wants it, and as it was afterwards.
class Server {
public:
    explicit Server(const char* Address)
    {
        if (const char* was = std::getenv("PULSE_SERVER"))
            was_ = was;
        if (Address)
            setenv("PULSE_SERVER", Address, 1);
    }
    ~Server()
    {
        if (was_)
            setenv("PULSE_SERVER", was_->c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    std::optional<std::string> was_;
};

TEST(PulseStream, PlaysOnTheServerAndTellsItsSinksRate)
{
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "no sound server of the tests' own: run through scripts/with-desktop";
    Tones tones;
    // Declared after its source, so it is destroyed first and the source outlives it.
    PulseStream stream(tones, Rate);
    // 960 frames, 20 ms.
    tones.Queue(Rate / 50);
    stream.Play();
    EXPECT_TRUE(tones.WaitFor([](Tones& t) { return t.Reached(State::Flowing) && t.queued_ == 0; }))
        << "the tone is taken";
    EXPECT_TRUE(tones.WaitFor([](Tones& t) { return t.tailWritten_; })) << "its fade-out goes with it";
    EXPECT_TRUE(tones.WaitFor([](Tones& t) { return t.sinkRate_ == 48000; })) << "the desktop's sink runs at 48 kHz";
    EXPECT_TRUE(tones.WaitFor([](Tones& t) { return t.heardAt_ != PulseStream::Time{}; }))
        << "the server's timing says what is heard when";
    EXPECT_GE(tones.behind_, 0);
    // The queue runs out: the stream is corked, and holds nothing that would be heard before
    // the next tone.
    EXPECT_TRUE(tones.WaitFor([](Tones& t) { return t.states_.back() == State::Corked; }));
    stream.End();
    // The count is compared, not the last state, so a repeat of the same state would show too.
    const std::size_t told = tones.states_.size();
    stream.Play(); // after the end: nothing
    EXPECT_EQ(tones.states_.size(), told);
}

TEST(PulseStream, EndsAtOnceWhileItConnects)
{
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "no sound server of the tests' own: run through scripts/with-desktop";
    // Nothing waits between Play and End, so over the rounds End may meet the connection at
    // different points.
    for (int k = 0; k < 20; ++k) {
        Tones tones;
        PulseStream stream(tones, Rate);
        tones.Queue(Rate / 50);
        stream.Play();
        stream.End();
    }
}

TEST(PulseStream, SaysThatNoServerListens)
{
    Server none("unix:/nonexistent/pulse/native");
    Tones tones;
    PulseStream stream(tones, Rate);
    tones.Queue(Rate / 50);
    stream.Play();
    EXPECT_TRUE(tones.WaitFor([](Tones& t) { return t.Reached(State::Refused); }));
    // why_ comes with the latest state, here the refusal.
    EXPECT_EQ(tones.why_, "Connection refused");
    EXPECT_EQ(stream.Current(), State::Refused);
}

TEST(PulseStream, PlaysOnTheDefaultSinkWhereTheNamedOneIsMissing)
{
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "no sound server of the tests' own: run through scripts/with-desktop";
    setenv("PULSE_SINK", "no-such-sink", 1);
    Tones tones;
    PulseStream stream(tones, Rate);
    // 9600 frames, 200 ms.
    tones.Queue(Rate / 5);
    stream.Play();
    const bool named = tones.WaitFor([](Tones& t) { return t.missingSink_ == "no-such-sink"; });
    const bool played = tones.WaitFor([](Tones& t) { return t.Reached(State::Flowing) && t.queued_ == 0; });
    // Cleared only after both waits, so later tests don't ask for the missing sink.
    unsetenv("PULSE_SINK");
    EXPECT_TRUE(named) << "the missing sink is named";
    EXPECT_TRUE(played) << "the tones go to the default sink";
    EXPECT_FALSE(tones.Reached(State::Lost));
}

} // namespace
