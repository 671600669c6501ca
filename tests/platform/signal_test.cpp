// Signals: SIGTERM and SIGINT close the program's windows through the
// message loop; SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM are told to the program
// once for each look of the loop; fatal signals restore the display and end
// the process with the same signal.
#include <signal.h>
#include <cerrno>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core_support.h"
#include "win/winmain.h"

using namespace win;
using core_test::CoreTest;
using core_test::received;

namespace {

// Installs the layer's handlers for one test and puts the old ones back.
class SignalTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        plat::signals::install();
    }
    void TearDown() override {
        plat::signals::uninstall();
        CoreTest::TearDown();
    }
};

}  // namespace

TEST_F(SignalTest, TermAndIntPostCloseToVisibleTopLevelWindows) {
    static const int kSignals[] = {SIGTERM, SIGINT};
    for (int sig : kSignals) {
        SCOPED_TRACE(sig);
        HWND shown = make("shown");
        ShowWindow(shown, SW_SHOWMINIMIZED);
        HWND hidden = make("hidden");
        drain();
        core_test::message_log().clear();
        ASSERT_EQ(raise(sig), 0);  // the handler only notes it
        EXPECT_TRUE(IsWindow(shown));
        drain();  // the wait sees the note and posts WM_CLOSE
        EXPECT_EQ(received(shown, WM_CLOSE).size(), 1u);
        EXPECT_EQ(received(shown, WM_DESTROY).size(), 1u);
        EXPECT_FALSE(IsWindow(shown));
        EXPECT_TRUE(received(hidden, WM_CLOSE).empty());
        DestroyWindow(hidden);
    }
}

TEST_F(SignalTest, HiddenWindowsCloseWhenNoneIsVisible) {
    HWND hidden = make("hidden");
    raise(SIGTERM);
    drain();
    EXPECT_FALSE(IsWindow(hidden));
}

TEST_F(SignalTest, NoWindowMeansQuit) {
    ASSERT_EQ(win::testing::window_count(), 0);
    raise(SIGTERM);
    MSG m{};
    EXPECT_EQ(GetMessage(&m, 0, 0, 0), FALSE);
    EXPECT_EQ(m.message, WM_QUIT);
}

namespace {

// What the program was told of signals, in order.
std::vector<std::string>& told() {
    static std::vector<std::string> t;
    return t;
}
void record_signal(const char* name) { told().push_back(name); }
void record_hangup() { told().push_back("hang-up"); }

// Sets the program's signal and hang-up handlers for one test.
class NotedSignalTest : public SignalTest {
protected:
    void SetUp() override {
        SignalTest::SetUp();
        told().clear();
        SetSignalHandler(record_signal);
        SetHangupHandler(record_hangup);
    }
    void TearDown() override {
        SetSignalHandler(nullptr);
        SetHangupHandler(nullptr);
        SignalTest::TearDown();
    }
};

}  // namespace

TEST_F(NotedSignalTest, EachSignalIsToldOnceAndOnlySighupIsAHangUp) {
    static const struct {
        int sig;
        std::vector<std::string> told;
    } kCases[] = {
        {SIGHUP, {"SIGHUP", "hang-up"}},
        {SIGUSR1, {"SIGUSR1"}},
        {SIGUSR2, {"SIGUSR2"}},
        {SIGALRM, {"SIGALRM"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.sig);
        told().clear();
        ASSERT_EQ(raise(c.sig), 0);
        EXPECT_TRUE(told().empty());  // the handler only notes it
        drain();
        drain();
        EXPECT_EQ(told(), c.told);
    }
}

TEST_F(NotedSignalTest, SignalsOfOneWaitAreEachToldOnceInTheChannelsOrder) {
    // Two of a kind between two looks count as one; different ones each
    // count once, in the channel's order whatever order they came in.
    ASSERT_EQ(raise(SIGALRM), 0);
    ASSERT_EQ(raise(SIGUSR2), 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    drain();
    drain();
    EXPECT_EQ(told(), (std::vector<std::string>{"SIGUSR1", "SIGUSR2", "SIGALRM"}));

    // A signal after the look is told at the next one.
    told().clear();
    ASSERT_EQ(raise(SIGUSR1), 0);
    drain();
    EXPECT_EQ(told(), (std::vector<std::string>{"SIGUSR1"}));
}

TEST_F(NotedSignalTest, ANotedSignalBeforeACloseIsToldBeforeTheWindowsClose) {
    HWND shown = make("shown");
    ShowWindow(shown, SW_SHOWNORMAL);
    drain();
    core_test::message_log().clear();
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    MSG m{};
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));  // the look drains the channel
    EXPECT_EQ(told(), (std::vector<std::string>{"SIGUSR1"}));
    drain();
    EXPECT_EQ(received(shown, WM_CLOSE).size(), 1u);
    EXPECT_FALSE(IsWindow(shown));
}

namespace {

// A backend that reports its stop on a descriptor.
class StopReporter : public plat::display::Backend {
public:
    explicit StopReporter(int fd) : fd_(fd) {}
    void start() override {}
    void stop() override {
        char c = 'S';
        ssize_t ignored = write(fd_, &c, 1);
        (void)ignored;
    }
    void windows_changed() override {}
    void surface_changed(HWND) override {}
    void caret_changed() override {}
    void console_text(HWND, std::string_view) override {}
    void beep() override {}
    void default_client_size(int* w, int* h) override { *w = *h = 0; }
    void show_help(const std::string&) override {}

private:
    int fd_;
};

}  // namespace

TEST(FatalSignal, StopsTheDisplayThenEndsWithTheSignal) {
    static const int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};
    for (int sig : kSignals) {
        SCOPED_TRACE(sig);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
            plat::display::replace_backend(std::make_unique<StopReporter>(fds[1]));
            plat::display::start_backend();
            plat::signals::install();
            raise(sig);
            _exit(0);  // not reached when the signal ends the process
        }
        close(fds[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        char c = 0;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        EXPECT_EQ(c, 'S');
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
    }
}

TEST(SignalSetup, AFailedSetUpSaysSoAndInstallsNothing) {
    // The start of a program fails (status 1) when install() cannot set
    // the handling up; nothing of the handling is half set up then, and
    // SIGPIPE, ignored first of all, stays ignored.
    struct sigaction before{};
    sigaction(SIGUSR1, nullptr, &before);
    plat::signals::ignore_broken_pipes();
    plat::signals::fail_next_install_for_test();
    errno = 0;
    EXPECT_FALSE(plat::signals::install());
    EXPECT_EQ(errno, EMFILE);
    struct sigaction now{};
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before.sa_handler);
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    // The next set-up works and notes SIGUSR1 instead of dying of it.
    ASSERT_TRUE(plat::signals::install());
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    plat::signals::uninstall();
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before.sa_handler);
}
