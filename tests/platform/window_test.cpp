// Windows and classes: creation and WM_CREATE, destruction with children,
// dead handles, class registration and its lock across copies of a
// program, show states and WM_QUERYOPEN, focus, extra values, the system
// menu, sizes and the z-order.
#include <fcntl.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_mode.h"
#include "core_support.h"
#include "core/class_lock.h"
#include "scratch_dir.h"
#include "win/gdi.h"
#include "win/kernel.h"

using namespace win;
using core_test::CoreTest;
using core_test::handlers;
using core_test::message_log;
using core_test::received;

// Checks windows, classes and focus through the calls a program makes. A typical test creates
// windows through the fixture, puts its answers to chosen messages into handlers(), clears
// message_log() just before the step of interest, and then reads from the log who received what
// and in which order. The class lock works between processes, so its tests start this same program
// file again with a --child= argument; the modes registered through kChildModes serve it, and the
// answer comes back as an exit status or as a byte on a pipe.
TEST_F(CoreTest, CreateHandsTheParameterToWmCreate) {
    int record = 42;
    void* seen = nullptr;
    handlers()[WM_CREATE] = [&](HWND hwnd, UINT, WPARAM, LPARAM lp) -> LRESULT {
        auto* cs = reinterpret_cast<CREATESTRUCT*>(lp);
        seen = cs->lpCreateParams;
        EXPECT_STREQ(cs->lpszName, "with param");
        EXPECT_EQ(cs->style, WS_OVERLAPPEDWINDOW);
        // As a console does: keep the record's address in the extra value.
        SetWindowLong(hwnd, 0, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return 0;
    };
    HWND h = make("with param", WS_OVERLAPPEDWINDOW, &record);
    ASSERT_NE(h, 0);
    EXPECT_EQ(seen, &record);
    EXPECT_EQ(reinterpret_cast<int*>(GetWindowLong(h, 0)), &record);
    EXPECT_TRUE(IsWindow(h));
    char name[100];
    EXPECT_EQ(GetClassName(h, name, sizeof name), static_cast<int>(std::strlen(core_test::kClass)));
    EXPECT_STREQ(name, core_test::kClass);
    // The length leaves out the terminator: "with param" has 10 characters.
    EXPECT_EQ(GetWindowText(h, name, sizeof name), 10);
    EXPECT_STREQ(name, "with param");
    EXPECT_TRUE(SetWindowText(h, "renamed"));
    // Size 4 leaves room for three characters and the terminator, so "renamed" is cut to "ren".
    GetWindowText(h, name, 4);
    EXPECT_STREQ(name, "ren");
}

TEST_F(CoreTest, CreateFailsWhenWmCreateSaysMinusOne) {
    // Taken before the attempt, so that the count also shows whether a refused window leaves an
    // entry behind.
    int before = win::testing::window_count();
    handlers()[WM_CREATE] = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return -1; };
    EXPECT_EQ(make(), 0);
    EXPECT_EQ(win::testing::window_count(), before);
    EXPECT_EQ(CreateWindow("no-such-class", "x", 0, 0, 0, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(CreateWindow(core_test::kClass, "x", WS_CHILD, 0, 0, 0, 0, 0, 0, 0, nullptr), 0)
        << "a child needs a live parent";
}

TEST_F(CoreTest, DestroyWindowDestroysChildrenAfterTheParentsDestroy) {
    HWND parent = make();
    HWND child = make_child(parent);
    HWND grandchild = make_child(child);
    ASSERT_NE(grandchild, 0);
    EXPECT_EQ(GetParent(child), parent);
    bool child_alive_in_parent_destroy = false;
    handlers()[WM_DESTROY] = [&](HWND hwnd, UINT, WPARAM, LPARAM) -> LRESULT {
        // Whether the child lives has to be noted while the parent's WM_DESTROY runs; after
        // DestroyWindow returns, both are gone.
        if (hwnd == parent) child_alive_in_parent_destroy = IsWindow(child) != 0;
        return 0;
    };
    message_log().clear();
    EXPECT_TRUE(DestroyWindow(parent));
    std::vector<HWND> order;
    for (const auto& l : message_log())
        if (l.msg == WM_DESTROY) order.push_back(l.hwnd);
    // WM_DESTROY goes from the top down, so a parent's procedure can still use its children while
    // it cleans up.
    EXPECT_EQ(order, (std::vector<HWND>{parent, child, grandchild}));
    EXPECT_TRUE(child_alive_in_parent_destroy);
    for (HWND h : {parent, child, grandchild}) {
        SCOPED_TRACE(h);
        EXPECT_FALSE(IsWindow(h));
        // A dead handle gives FALSE or 0 from each of these calls, also from a second destroy.
        EXPECT_FALSE(DestroyWindow(h));
        char name[10] = "x";
        EXPECT_EQ(GetClassName(h, name, sizeof name), 0);
        EXPECT_EQ(GetWindowLong(h, 0), 0);
    }
}

TEST_F(CoreTest, HandlesAreNotReusedSoon) {
    HWND first = make();
    DestroyWindow(first);
    std::vector<HWND> seen{first};
    for (int i = 0; i < 50; ++i) {
        HWND h = make();
        ASSERT_NE(h, 0);
        // Each new handle is compared with all the earlier ones, so a stale handle kept by a
        // program does not name another window within these 51 creations.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), h), 0);
        seen.push_back(h);
        DestroyWindow(h);
    }
    EXPECT_FALSE(IsWindow(0));
}

TEST_F(CoreTest, DestroyInsideWmCreateOrWmDestroyIsSafe) {
    handlers()[WM_DESTROY] = [](HWND hwnd, UINT, WPARAM, LPARAM) -> LRESULT {
        // The window is still being destroyed here. The nested call has to return FALSE, or it
        // would send WM_DESTROY again and recurse.
        EXPECT_FALSE(DestroyWindow(hwnd));  // already on its way
        return 0;
    };
    HWND h = make();
    EXPECT_TRUE(DestroyWindow(h));
    // The WM_DESTROY handler from above is still in place for this half. WM_CREATE returns 0,
    // which means success, yet the creation has to give 0 because its window no longer exists.
    handlers()[WM_CREATE] = [](HWND hwnd, UINT, WPARAM, LPARAM) -> LRESULT {
        DestroyWindow(hwnd);
        return 0;
    };
    EXPECT_EQ(make(), 0);
}

TEST(WindowClass, SecondRegistrationInTheProcessFails) {
    WNDCLASS wc{};
    wc.lpfnWndProc = core_test::recording_proc;
    wc.hInstance = 0x7ABC;
    wc.lpszClassName = "core-test-twice";
    EXPECT_TRUE(RegisterClass(&wc));
    EXPECT_FALSE(RegisterClass(&wc));
    wc.lpszClassName = "CORE-TEST-TWICE";
    EXPECT_FALSE(RegisterClass(&wc)) << "class names match without regard to case";
    // One call is enough to free the name: the two refused registrations have left nothing to
    // undo.
    EXPECT_TRUE(UnregisterClass("core-test-twice", 0x7ABC));
    wc.lpszClassName = "core-test-twice";
    EXPECT_TRUE(RegisterClass(&wc));
    EXPECT_TRUE(UnregisterClass("core-test-twice", 0x7ABC));
    // The name is free by now, so there is nothing left to remove and the call tells so.
    EXPECT_FALSE(UnregisterClass("core-test-twice", 0x7ABC));
    wc.lpszClassName = "";
    EXPECT_FALSE(RegisterClass(&wc));
    EXPECT_FALSE(RegisterClass(nullptr));
}

namespace {

// Both differ from the other exit codes in use here, 1 and 2 for a child mode that fails and 127
// for a failed exec, so a broken child is not mistaken for an answer.
constexpr int kChildRegistered = 10;
constexpr int kChildRefused = 20;

// The directory of the platform library, for a copy of this program that
// cannot find it through its own run path.
std::string library_dir() {
    Dl_info info{};
    // Asks the dynamic loader which loaded file holds RegisterClass; an empty result makes
    // run_copy leave the search path as it is.
    if (dladdr(reinterpret_cast<void*>(&win::RegisterClass), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    char resolved[PATH_MAX];
    // Resolves links and relative parts, so the directory holds wherever the copy lies. If that
    // fails, the loader's own path is used.
    if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
    return path.substr(0, path.find_last_of('/'));
}

// Runs a program file (this test program, or a copy of it) in the child
// mode that only tries to register the class; returns its exit status (-1
// on failure).
int run_copy(const std::string& program, const char* class_name) {
    std::string lib = library_dir();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Set after the fork, so that only the child's environment changes.
        if (!lib.empty()) setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            // Keeps the child's output out of this test run's own report.
            dup2(null, 1);
            dup2(null, 2);
        }
        // The exec starts with fresh memory, so the new process knows no registered class. A
        // refusal there can only come from a lock outside the process.
        execl(program.c_str(), program.c_str(), "--child=class-lock-try", class_name,
              static_cast<char*>(nullptr));
        // Not exit(): the forked child still holds copies of the parent's buffers and exit
        // handlers, which must not run twice.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal counts as -1, which matches neither expected answer.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Registers a class as the program's own.
bool register_own_class(const char* name) {
    WNDCLASS wc{};
    wc.lpfnWndProc = DefWindowProc;
    wc.hInstance = GetProgramInstance();
    wc.lpszClassName = name;
    return RegisterClass(&wc) != 0;
}

// Child mode "class-lock-try <class>": registers the class and tells by
// exit code.
int try_register(int argc, char** argv) {
    // The arguments start after the mode's name, so argv[0] is the class and not the program.
    if (argc != 1) return 2;
    return register_own_class(argv[0]) ? kChildRegistered : kChildRefused;
}

// Child mode "class-lock-hold <class> <descriptor>": registers the class,
// writes 'R' (registered) or 'F' to the descriptor and waits to be killed.
int hold_until_killed(int argc, char** argv) {
    if (argc != 2) return 2;
    char answer = register_own_class(argv[0]) ? 'R' : 'F';
    // The descriptor arrives as a decimal number, because an open pipe end keeps its number across
    // exec.
    if (write(std::atoi(argv[1]), &answer, 1) != 1) return 1;
    // pause() returns after a handled signal, hence the loop. The class stays registered until the
    // process dies.
    for (;;) pause();
}

// Initialising this constant registers the modes during start-up, without a call from main. With
// &&, the second is registered only if the first call returned true.
[[maybe_unused]] const bool kChildModes = test_support::child_mode("class-lock-try", try_register) &&
                         test_support::child_mode("class-lock-hold", hold_until_killed);

// The real path of this test program.
std::string self() {
    char resolved[PATH_MAX];
    // An empty string stands for failure, which the first lock test checks before it goes on.
    return realpath("/proc/self/exe", resolved) != nullptr ? resolved : "";
}

}  // namespace

TEST(ClassLock, SecondRunningCopyOfTheProgramIsRefused) {
    std::string program = self();
    ASSERT_FALSE(program.empty());
    const char* name = "core-lock-class";
    // This process is the holder that the started copies run up against.
    ASSERT_TRUE(register_own_class(name));

    // A copy of the same program file in another folder is another program.
    test_support::ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string copy = dir / "copy_of_tests";
    {
        int in = open(program.c_str(), O_RDONLY);
        // O_EXCL refuses a file that already exists instead of overwriting it, and mode 0700 makes
        // the copy executable.
        int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0700);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        char chunk[65536];
        ssize_t n;
        while ((n = read(in, chunk, sizeof chunk)) > 0) ASSERT_EQ(write(out, chunk, static_cast<size_t>(n)), n);
        close(in);
        // Has to happen before the copy is started: Linux refuses to execute a file that is open
        // for writing (ETXTBSY).
        close(out);
    }

    // The order counts: the case with held false gives up the class for good, so it has to come
    // after those that need it held.
    static const struct {
        const char* what;
        bool use_copy;
        const char* class_name;
        bool held;
        int expected;
    } kCases[] = {
        {"same program, same class, held", false, "core-lock-class", true, kChildRefused},
        {"same program, same class in other case, held", false, "CORE-LOCK-CLASS", true, kChildRefused},
        {"same program, other class", false, "core-lock-other", true, kChildRegistered},
        {"copy in another folder, same class", true, "core-lock-class", true, kChildRegistered},
        {"same program after the holder let go", false, "core-lock-class", false, kChildRegistered},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (!c.held) UnregisterClass(name, GetProgramInstance());
        EXPECT_EQ(run_copy(c.use_copy ? copy : program, c.class_name), c.expected);
    }
    UnregisterClass(name, GetProgramInstance());
}

TEST(ClassLock, NameDependsOnProgramAndClassOnly) {
    using plat::class_lock::lock_name;
    std::string a = lock_name("/opt/site/bin/vardeln", "vardeln-class");
    // Case is ignored for the class part of the name, in line with how class names match.
    EXPECT_EQ(a, lock_name("/opt/site/bin/vardeln", "VARDELN-Class"));
    EXPECT_NE(a, lock_name("/opt/other/bin/vardeln", "vardeln-class"));
    EXPECT_NE(a, lock_name("/opt/site/bin/vardeln", "gopher-win"));
    // The path and the class are kept apart: moving a character across the
    // border makes another name.
    EXPECT_NE(lock_name("/a/bc", "d"), lock_name("/a/b", "cd"));
    // On Linux a socket path has 108 bytes, and an abstract name spends the first on its leading
    // zero.
    EXPECT_LT(a.size(), 100u);  // fits an abstract socket name
}

TEST(ClassLock, ReleasedWhenTheHolderIsKilled) {
    std::string program = self();
    const char* name = "core-lock-killed";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // An exec argument has to be text; hold_until_killed turns it back with atoi.
        std::string fd = std::to_string(fds[1]);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl(program.c_str(), program.c_str(), "--child=class-lock-hold", name, fd.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // With this end left open, the read below would never see the end of the pipe if the child
    // died before it answered.
    close(fds[1]);
    char answer = 0;
    // Blocks until the child has tried to register, so no guessed delay is needed.
    ASSERT_EQ(read(fds[0], &answer, 1), 1);
    close(fds[0]);
    EXPECT_EQ(answer, 'R');
    WNDCLASS wc{};
    wc.lpfnWndProc = DefWindowProc;
    wc.hInstance = GetProgramInstance();
    wc.lpszClassName = name;
    // This process has not registered the name itself, so the refusal comes from the other one.
    EXPECT_FALSE(RegisterClass(&wc)) << "the running copy holds it";
    // SIGKILL cannot be caught: no clean-up code of the child runs, and the lock has to go without
    // its help.
    kill(pid, SIGKILL);
    int status = 0;
    // kill only sends the signal. Waiting makes sure that the process has ended before the name is
    // tried again.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(RegisterClass(&wc)) << "the kernel let go of the name with the process";
    UnregisterClass(name, GetProgramInstance());
}

TEST_F(CoreTest, ShowWindowMakesIconsAndAsksBeforeOpening) {
    static const struct {
        const char* what;
        int minimise;
        int restore;
        int open_answer;  // -1: the default procedure answers
        bool iconic_after;
    } kCases[] = {
        {"default answer opens", SW_SHOWMINIMIZED, SW_RESTORE, -1, false},
        {"TRUE opens with SW_SHOWNORMAL", SW_MINIMIZE, SW_SHOWNORMAL, 1, false},
        {"0 keeps the icon", SW_SHOWMINIMIZED, SW_RESTORE, 0, true},
        {"0 keeps the icon on SW_SHOWNORMAL", SW_SHOWMINNOACTIVE, SW_SHOWNORMAL, 0, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Removes the answer of the case before, which would otherwise also apply to a case marked
        // -1.
        handlers().clear();
        if (c.open_answer >= 0) {
            int answer = c.open_answer;
            handlers()[WM_QUERYOPEN] = [answer](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return answer; };
        }
        HWND h = make();
        message_log().clear();
        ShowWindow(h, c.minimise);
        EXPECT_TRUE(IsIconic(h));
        EXPECT_TRUE(IsWindowVisible(h));
        // Becoming an icon gives one WM_SIZE, and its wParam tells the kind of change.
        auto sizes = received(h, WM_SIZE);
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(sizes[0].wparam, SIZE_MINIMIZED);
        message_log().clear();
        ShowWindow(h, c.restore);
        // The window is asked exactly once, whether it then agrees or refuses.
        EXPECT_EQ(received(h, WM_QUERYOPEN).size(), 1u);
        EXPECT_EQ(IsIconic(h) != 0, c.iconic_after);
        sizes = received(h, WM_SIZE);
        if (c.iconic_after) {
            // A refused opening changes no size, so no WM_SIZE may arrive.
            EXPECT_TRUE(sizes.empty());
        } else {
            ASSERT_EQ(sizes.size(), 1u);
            EXPECT_EQ(sizes[0].wparam, SIZE_RESTORED);
        }
        // Opening a window that is no icon asks nothing.
        message_log().clear();
        // Left out for a refused window: it is still an icon, and showing it would rightly ask
        // again.
        if (!c.iconic_after) ShowWindow(h, SW_SHOWNORMAL);
        EXPECT_TRUE(received(h, WM_QUERYOPEN).empty());
        DestroyWindow(h);
    }
    HWND h = make();
    // The last case left a handler that answers 0. Calling the default procedure directly goes
    // past it.
    EXPECT_EQ(DefWindowProc(h, WM_QUERYOPEN, 0, 0), TRUE);
    EXPECT_FALSE(ShowWindow(h, SW_SHOW));  // it was hidden
    // The result tells whether the window was visible before the call, not whether the call
    // worked.
    EXPECT_TRUE(ShowWindow(h, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(h));
}

TEST_F(CoreTest, FocusMessagesGoToTheOldAndTheNewWindow) {
    HWND a = make("a");
    HWND b = make("b");
    message_log().clear();
    // SetFocus returns the window that had the focus before, here none.
    EXPECT_EQ(SetFocus(a), 0);
    EXPECT_EQ(GetFocus(), a);
    auto set = received(a, WM_SETFOCUS);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].wparam, 0);

    message_log().clear();
    EXPECT_EQ(SetFocus(b), a);
    auto kill = received(a, WM_KILLFOCUS);
    ASSERT_EQ(kill.size(), 1u);
    // Each message names the other side in wParam: the loser learns who gets the focus, the winner
    // who had it.
    EXPECT_EQ(kill[0].wparam, b);
    set = received(b, WM_SETFOCUS);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].wparam, a);
    EXPECT_EQ(core_test::sequence({WM_KILLFOCUS, WM_SETFOCUS}), (std::vector<UINT>{WM_KILLFOCUS, WM_SETFOCUS}));
    // Taking the focus also made the window the active one, without a ShowWindow.
    EXPECT_EQ(GetActiveWindow(), b);

    message_log().clear();
    SetFocus(b);  // no change, no messages
    EXPECT_TRUE(message_log().empty());

    message_log().clear();
    DestroyWindow(b);
    EXPECT_EQ(received(b, WM_KILLFOCUS).size(), 1u);
    // The focus falls to no window, although a still exists.
    EXPECT_EQ(GetFocus(), 0);
    // 0 can also mean that nobody had the focus before, so the next check is what shows that the
    // dead window did not get it.
    EXPECT_EQ(SetFocus(b), 0);  // a dead window takes no focus
    EXPECT_EQ(GetFocus(), 0);
}

TEST_F(CoreTest, ShowingActivatesAndFocusesMinimisingDropsFocus) {
    HWND a = make("a");
    ShowWindow(a, SW_SHOWNORMAL);
    EXPECT_EQ(GetActiveWindow(), a);
    EXPECT_EQ(GetFocus(), a);
    HWND b = make("b");
    ShowWindow(b, SW_SHOWNORMAL);
    EXPECT_EQ(GetFocus(), b);
    // Showing also raises: the front of this list is the top of the z-order.
    EXPECT_EQ(plat::windows::top_level_windows().front(), b);
    ShowWindow(b, SW_MINIMIZE);
    EXPECT_EQ(GetActiveWindow(), a);  // the next window takes over
    EXPECT_EQ(GetFocus(), a);
    // Raising an icon makes it active but leaves the focus where it was, so from here on the
    // active window and the focused one differ.
    BringWindowToTop(b);
    EXPECT_EQ(plat::windows::top_level_windows().front(), b);
    EXPECT_EQ(plat::windows::active_window(), b);
    EXPECT_EQ(GetFocus(), a) << "an icon takes no focus";
}

TEST_F(CoreTest, ExtraValuesHoldPointersInFourByteSlots) {
    HWND h = make();  // the class has 12 extra bytes: slots at 0, 4 and 8
    int a = 1, b = 2;
    // Indexes count in steps of four as in a 32-bit program, but each slot holds a full LONG_PTR.
    // The pointers at 0 and 4 therefore do not overlap on a 64-bit host.
    EXPECT_EQ(SetWindowLong(h, 0, reinterpret_cast<LONG_PTR>(&a)), 0);
    EXPECT_EQ(SetWindowLong(h, 4, reinterpret_cast<LONG_PTR>(&b)), 0);
    EXPECT_EQ(SetWindowLong(h, 8, -5), 0);
    EXPECT_EQ(GetWindowLong(h, 0), reinterpret_cast<LONG_PTR>(&a));
    EXPECT_EQ(GetWindowLong(h, 4), reinterpret_cast<LONG_PTR>(&b));
    EXPECT_EQ(GetWindowLong(h, 8), -5);
    // Setting returns the value that was there before.
    EXPECT_EQ(SetWindowLong(h, 0, 7), reinterpret_cast<LONG_PTR>(&a));
    // Before the start, between two slots, just past the 12 bytes, and further out.
    static const int kBad[] = {-4, 2, 12, 16, 1000};
    for (int index : kBad) {
        SCOPED_TRACE(index);
        EXPECT_EQ(GetWindowLong(h, index), 0);
        EXPECT_EQ(SetWindowLong(h, index, 1), 0);
    }
    // The refused writes have not touched a valid slot.
    EXPECT_EQ(GetWindowLong(h, 0), 7);
    // Words share the slots' low 32 bits.
    SetWindowLong(h, 8, 0);
    // Slot 8 was cleared first; from the -5 it held, this call would have returned the old low
    // word 0xFFFB.
    EXPECT_EQ(SetWindowWord(h, 8, 0x1234), 0);
    EXPECT_EQ(SetWindowWord(h, 10, 0xABCD), 0);
    EXPECT_EQ(GetWindowWord(h, 8), 0x1234);
    EXPECT_EQ(GetWindowWord(h, 10), 0xABCD);
    // Index 8 is the low word and index 10 the high one: 0xABCD shifted left by 16, plus 0x1234.
    // The constant is unsigned, so the expected value has no sign bits above bit 31.
    EXPECT_EQ(GetWindowLong(h, 8), static_cast<LONG_PTR>(0xABCD1234));
    // 12 lies past the extra bytes, and 3 is not a multiple of two.
    EXPECT_EQ(GetWindowWord(h, 12), 0);
    EXPECT_EQ(GetWindowWord(h, 3), 0);
}

TEST_F(CoreTest, SystemMenuCloseEndsInDestroy) {
    HWND h = make();
    HMENU menu = GetSystemMenu(h, FALSE);
    ASSERT_NE(menu, 0);
    // Asking again gives the same menu, so items added through one handle show up through the
    // other.
    EXPECT_EQ(GetSystemMenu(h, FALSE), menu);
    ASSERT_EQ(GetMenuItemCount(menu), 3);
    EXPECT_EQ(GetMenuItemID(menu, 0), SC_RESTORE);
    EXPECT_EQ(GetMenuItemID(menu, 1), SC_MINIMIZE);
    EXPECT_EQ(GetMenuItemID(menu, 2), SC_CLOSE);
    EXPECT_TRUE(AppendMenu(menu, MF_STRING, 6001, "&Monitor"));
    EXPECT_TRUE(DrawMenuBar(h));
    ASSERT_EQ(GetMenuItemCount(menu), 4);
    EXPECT_EQ(GetMenuItemID(menu, 3), 6001u);
    char text[20];
    // The count of 8 includes the ampersand that marks the shortcut letter.
    EXPECT_EQ(GetMenuString(menu, 3, text, sizeof text, MF_BYPOSITION), 8);
    EXPECT_STREQ(text, "&Monitor");
    // The same item found by its command; above, 3 was its position.
    EXPECT_EQ(GetMenuString(menu, 6001, text, sizeof text, MF_BYCOMMAND), 8);

    // A program's own command goes to its procedure; the default one does nothing.
    message_log().clear();
    ASSERT_TRUE(plat::windows::post_input(h, WM_SYSCOMMAND, 6001, 0));
    // Posted input only waits in the queue; draining it brings the command to the procedure.
    drain();
    EXPECT_EQ(received(h, WM_SYSCOMMAND).size(), 1u);
    EXPECT_TRUE(IsWindow(h));

    SendMessage(h, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsIconic(h));
    SendMessage(h, WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_FALSE(IsIconic(h));

    message_log().clear();
    SendMessage(h, WM_SYSCOMMAND, SC_CLOSE, 0);
    // Each step leads to the next: the close command sends WM_CLOSE, and the default answer to
    // that destroys the window.
    EXPECT_EQ(core_test::sequence({WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY}),
              (std::vector<UINT>{WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY}));
    EXPECT_FALSE(IsWindow(h));
    // The menu goes with its window. -1 marks a handle that is no menu, unlike 0 for an empty one.
    EXPECT_EQ(GetMenuItemCount(menu), -1);
    EXPECT_FALSE(AppendMenu(menu, MF_STRING, 1, "x"));
}

TEST_F(CoreTest, SystemMenuRevertsAndOnlyCaptionedWindowsHaveOne) {
    HWND h = make();
    HMENU menu = GetSystemMenu(h, FALSE);
    AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenu(menu, MF_STRING, 6001, "&Monitor");
    // Three standard items, the separator and the added command.
    EXPECT_EQ(GetMenuItemCount(menu), 5);
    EXPECT_EQ(GetSystemMenu(h, TRUE), 0);
    // The revert returned 0 and no new handle, but the old handle stays good: the menu was reset
    // in place.
    EXPECT_EQ(GetMenuItemCount(menu), 3);
    // This style has no caption, and so the window gets no system menu.
    HWND plain = make("plain", WS_OVERLAPPED);
    EXPECT_EQ(GetSystemMenu(plain, FALSE), 0);
    HWND child = make_child(h);
    EXPECT_EQ(GetSystemMenu(child, FALSE), 0);
}

TEST_F(CoreTest, ClientSizesAndSurfaces) {
    HWND top = make();
    auto* w = plat::windows::find(top);
    int dw = 0, dh = 0;
    // The expected size is asked from the backend, so the test is not tied to one display.
    plat::display::backend().default_client_size(&dw, &dh);
    EXPECT_EQ(w->client_width, dw);
    EXPECT_EQ(w->client_height, dh);
    // Compares addresses: drawing has to reach the window's own surface and not a copy.
    EXPECT_EQ(plat::display::surface_of(top), &w->surface);
    // Only whole cells count; the division drops a partly covered column or row.
    EXPECT_EQ(w->surface.cols, dw / CELL_WIDTH);
    EXPECT_EQ(w->surface.rows, dh / CELL_HEIGHT);

    HWND child = make_child(top);
    EXPECT_EQ(plat::windows::find(child)->client_width, 0);
    EXPECT_EQ(plat::windows::find(child)->client_height, 0);
    HWND sized = make_child(top, 80, 48);
    // 80 by 48 pixels make 10 columns and 3 rows, in line with cells of 8 by 16.
    EXPECT_EQ(plat::windows::find(sized)->surface.cols, 10);
    EXPECT_EQ(plat::windows::find(sized)->surface.rows, 3);

    message_log().clear();
    win::testing::set_client_size(top, 400, 160);
    auto sizes = received(top, WM_SIZE);
    ASSERT_EQ(sizes.size(), 1u);
    // The new width is in the low word of lParam and the height in the high word.
    EXPECT_EQ(LOWORD(sizes[0].lparam), 400);
    EXPECT_EQ(HIWORD(sizes[0].lparam), 160);
    w = plat::windows::find(top);
    EXPECT_EQ(w->surface.cols, 50);
    EXPECT_EQ(w->surface.rows, 10);
    // The cell store follows the new size: 50 columns times 10 rows.
    EXPECT_EQ(w->surface.cells.size(), 500u);
    EXPECT_TRUE(w->needs_paint);
    EXPECT_EQ(plat::display::surface_of(0), nullptr);
}

TEST_F(CoreTest, TopLevelOrderFollowsActivation) {
    HWND a = make("a");
    HWND b = make("b");
    HWND c = make("c");
    make_child(a);
    // The newest window is in front, and the child of a is not listed.
    EXPECT_EQ(plat::windows::top_level_windows(), (std::vector<HWND>{c, b, a}));
    BringWindowToTop(a);
    // Only the raised window moves; c and b keep their order.
    EXPECT_EQ(plat::windows::top_level_windows(), (std::vector<HWND>{a, c, b}));
    SetFocus(b);
    // Giving the focus raises a window as well.
    EXPECT_EQ(plat::windows::top_level_windows(), (std::vector<HWND>{b, a, c}));
    DestroyWindow(b);
    EXPECT_EQ(plat::windows::top_level_windows(), (std::vector<HWND>{a, c}));
}

TEST_F(CoreTest, DestroyListenersSeeEveryWindowGo) {
    // Both are static because the listener stays registered after the test has ended: it needs a
    // list that outlives the test, and a repeated run in the same process must not register it
    // twice.
    static std::vector<HWND> gone;
    static bool registered = false;
    if (!registered) {
        registered = true;
        plat::windows::on_destroy([](HWND h) { gone.push_back(h); });
    }
    // Windows destroyed by tests that ran after the registration are in the list too.
    gone.clear();
    HWND parent = make();
    HWND child = make_child(parent);
    DestroyWindow(parent);
    // The reverse of the WM_DESTROY order: the messages start at the parent, but the listeners see
    // the child go first.
    EXPECT_EQ(gone, (std::vector<HWND>{child, parent}));
}

TEST(Resources, IconsAndCursorsAreNonZero) {
    // Instance 0 asks for the system's own icon and cursor; a result of 0 would mean failure.
    EXPECT_NE(LoadIcon(0, IDI_APPLICATION), 0);
    EXPECT_NE(LoadCursor(0, IDC_ARROW), 0);
}
