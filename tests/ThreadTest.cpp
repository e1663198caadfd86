// The framework's threads and their hand-off to the UI thread, by themselves.
#include "Classes.h"
#include "ClassesTestSeam.h"
#include "Forms.h"
#include "TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

// A thread that hands Method to the UI thread once and keeps what came back of it, where
// the test can read it after the thread has been released.
class OneHandoff : public TThread {
public:
    static std::function<void()> Method; // set before Create

    static std::string Caught()
    {
        std::lock_guard lock(mutex_);
        return caught_;
    }
    static void Forget()
    {
        std::lock_guard lock(mutex_);
        caught_.clear();
    }
    void SynchronizeHere(const std::function<void()>& M) { Synchronize(M); }

protected:
    void Execute() override
    {
        const std::function<void()> method = Method;
        try {
            Synchronize(method);
        } catch (const EAbort&) {
            Keep("EAbort");
        } catch (const std::exception& error) {
            Keep(error.what());
        }
    }

private:
    static void Keep(const std::string& What)
    {
        std::lock_guard lock(mutex_);
        caught_ = What;
    }
    static inline std::mutex mutex_;
    static inline std::string caught_;
};
std::function<void()> OneHandoff::Method;

// Waits without handling events, so that nothing serves the hand-offs meanwhile.
bool WaitWithoutEvents(const std::function<bool()>& Done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What a watched call may take: many times what it takes on a loaded machine.
constexpr std::chrono::milliseconds Prompt{800};
#if defined(__SANITIZE_THREAD__)
constexpr auto PromptExit = Prompt + std::chrono::seconds(1); // ThreadSanitizer sleeps 1 s at exit
#else
constexpr auto PromptExit = Prompt;
#endif

class Thread : public ::testing::Test {
protected:
    void TearDown() override
    {
        Watchdog watch("releasing the threads", Prompt);
        TThread::ReleaseAll();
        OneHandoff::Method = {};
        OneHandoff::Forget();
    }
    static bool Ended(TThread* thread) { return ProcessUntil([&] { return thread->Finished(); }); }
};

TEST_F(Thread, ExceptionOfTheMethodReachesTheWorker)
{
    OneHandoff::Method = [] { throw Exception("Ungültiger Wert"); };
    auto* worker = TThread::Create<OneHandoff>();
    ASSERT_TRUE(Ended(worker));
    EXPECT_EQ(OneHandoff::Caught(), "Ungültiger Wert");
}

TEST_F(Thread, TwoParkedWorkersAreBothServedInOneWake)
{
    std::atomic<int> ran = 0;
    OneHandoff::Method = [&] { ++ran; };
    auto* first = TThread::Create<OneHandoff>();
    auto* second = TThread::Create<OneHandoff>();
    ASSERT_TRUE(WaitWithoutEvents([] { return TestSeam::WaitingHandoffs() == 2; })) << "both workers wait";
    QCoreApplication::processEvents();
    ASSERT_EQ(ran, 2) << "one wake-up of the UI thread serves every hand-off that waits";
    ASSERT_TRUE(Ended(first));
    ASSERT_TRUE(Ended(second));
}

TEST_F(Thread, ReleaseAllAbandonsAParkedWorkerWithEAbort)
{
    bool ran = false;
    OneHandoff::Method = [&] { ran = true; };
    TThread::Create<OneHandoff>();
    ASSERT_TRUE(WaitWithoutEvents([] { return TestSeam::WaitingHandoffs() == 1; })) << "the worker waits";
    {
        Watchdog watch("ReleaseAll while a worker waits for its hand-off", Prompt);
        TThread::ReleaseAll();
    }
    EXPECT_EQ(OneHandoff::Caught(), "EAbort");
    EXPECT_EQ(TestSeam::WaitingHandoffs(), 0u) << "nothing of the abandoned hand-off is left queued";

    bool servedAfter = false;
    OneHandoff::Method = [&] { servedAfter = true; };
    auto* after = TThread::Create<OneHandoff>();
    ASSERT_TRUE(Ended(after));
    EXPECT_TRUE(servedAfter) << "a worker started after the release has its hand-off served";
    EXPECT_FALSE(ran) << "an abandoned hand-off never runs";
}

// An exit that no ReleaseAll came before (a library's exit(), or the toolkit's on a lost
// display) destroys the list of threads: it must end the wait of a worker parked in its
// hand-off rather than join it for good.
TEST_F(Thread, ExitWithAParkedWorkerEndsPromptly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            OneHandoff::Method = [] {};
            TThread::Create<OneHandoff>();
            if (!WaitWithoutEvents([] { return TestSeam::WaitingHandoffs() == 1; }))
                std::_Exit(2);
            Watchdog watch("the exit's teardown with a parked worker", PromptExit); // exit leaves it be
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Thread, SynchronizeOnTheUiThreadRunsTheMethodAtOnce)
{
    OneHandoff::Method = [] {};
    auto* worker = TThread::Create<OneHandoff>();
    ASSERT_TRUE(Ended(worker));
    bool ran = false;
    {
        Watchdog watch("Synchronize called on the UI thread", Prompt);
        worker->SynchronizeHere([&] { ran = true; });
    }
    EXPECT_TRUE(ran);
}

// A thread whose Execute ends by Throw.
class Throwing : public TThread {
public:
    static inline std::function<void()> Throw; // set before Create

protected:
    void Execute() override { Throw(); }
};

// What is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()), saved_(dup(2))
    {
        std::fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::fclose(file_);
    }
    std::string Text()
    {
        std::fflush(stderr);
        std::string text(std::size_t(lseek(fileno(file_), 0, SEEK_END)), '\0');
        [[maybe_unused]] const auto read = pread(fileno(file_), text.data(), text.size(), 0);
        return text;
    }

private:
    std::FILE* file_;
    int saved_;
};

TEST_F(Thread, ErrorThatEndsAThreadIsSaidInOneLine)
{
    struct Case {
        const char* name;
        std::function<void()> Throw;
        std::string said;
    };
    const std::string prefix = Application->Title + ": a thread ended with an error: ";
    for (const auto& [name, Throw, said] :
         {Case{"an error", [] { throw Exception("Ungültiger Wert"); }, prefix + "Ungültiger Wert\n"},
          Case{"not an exception", [] { throw 42; }, prefix + "unknown error\n"},
          Case{"an abort, silent by design", [] { throw EAbort("quietly"); }, ""}}) {
        Throwing::Throw = Throw;
        StderrCapture capture;
        auto* thread = TThread::Create<Throwing>();
        ASSERT_TRUE(Ended(thread)) << name;
        TThread::ReleaseAll(); // says what is still to be said
        EXPECT_EQ(capture.Text(), said) << name;
    }
}

// The process may open no more files: the UI thread's inbox cannot be opened.
class NoNewFiles {
public:
    NoNewFiles()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = dup(0);
        close(lowestFree);
        rlimit limit = saved_;
        limit.rlim_cur = rlim_t(lowestFree);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoNewFiles() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_;
};

TEST_F(Thread, InboxThatCannotBeOpenedIsAnErrorAtStart)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own checks need file descriptors that the test takes away";
#endif
    OneHandoff::Method = [] {};
    TThread::ReleaseAll(); // the inbox is opened anew by the next start
    std::optional<std::string> error;
    {
        NoNewFiles refuse;
        try {
            TThread::Create<OneHandoff>();
        } catch (const EThread& e) {
            error = e.what();
        }
    }
    ASSERT_TRUE(error) << "the start is refused";
    EXPECT_TRUE(error->starts_with("Fehler beim Erzeugen des Thread: ")) << *error;
    auto* worker = TThread::Create<OneHandoff>();
    EXPECT_TRUE(Ended(worker)) << "a later start works";
}

} // namespace
