// The task list: the program's own entry, started programs while they run,
// their removal and reaping when they end, the walk across an entry that
// ends meanwhile, children of others left alone, and the yield note.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/yield.h"
#include "process_support.h"
#include "win/kernel.h"
#include "win/shell.h"
#include "win/testing.h"

using namespace win;
using process_test::read_file;
using process_test::task_of_instance;
using process_test::wait_for_task;
using process_test::write_script;

namespace {

// The entries of the task list, in its order.
std::vector<TASKENTRY> task_list() {
    std::vector<TASKENTRY> all;
    TASKENTRY e{};
    e.dwSize = sizeof e;
    if (!TaskFirst(&e)) return all;
    do all.push_back(e);
    while (TaskNext(&e));
    return all;
}

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // Blocks on its pipe until the test writes a line; writes its pid first.
        write_script(dir_ / "waiter.sh", "#!/bin/sh\necho $$ > \"$1.pid\"\nread line < \"$1\"\n");
    }

    // Lets every waiter still blocked end, and waits until none is listed.
    void TearDown() override {
        for (const std::string& fifo : std::vector<std::string>(open_waiters_)) release(fifo);
        for (const TASKENTRY& e : task_list()) {
            if (e.hTask != GetCurrentTask()) {
                EXPECT_TRUE(wait_for_task(e.hTask));
            }
        }
        EXPECT_EQ(task_list().size(), 1u);
    }

    // Starts a waiter on a new named pipe; returns its instance.
    HINSTANCE start_waiter(const std::string& name) {
        std::string fifo = dir_ / name;
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        HINSTANCE h = ShellExecute(0, "open", "waiter.sh", name.c_str(), dir_.path().c_str(), 7);
        if (h >= 32) open_waiters_.push_back(fifo);
        return h;
    }

    // Lets a waiter end: opens its pipe once it reads (serving messages
    // meanwhile, bounded) and writes a line.
    bool release(const std::string& fifo) {
        std::erase(open_waiters_, fifo);
        MSG m{};
        for (int i = 0; i < 4000; ++i) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t n = write(fd, "go\n", 3);
                close(fd);
                return n == 3;
            }
            if (errno != ENXIO) return false;
            IsTask(1);  // no task: only lets the next empty poll wait a little
            plat::yield::note_task_poll();
            if (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
        }
        return false;
    }

    // The pid a waiter wrote.
    pid_t pid_of(const std::string& name) { return static_cast<pid_t>(std::stol(read_file(dir_ / (name + ".pid")))); }

    process_test::ScratchDir dir_;
    std::vector<std::string> open_waiters_;
};

}  // namespace

TEST_F(TaskTest, ProgramIsTheFirstTask) {
    TASKENTRY e{};
    e.dwSize = sizeof e - 1;
    EXPECT_FALSE(TaskFirst(&e));
    EXPECT_FALSE(TaskFirst(nullptr));
    e.dwSize = sizeof e;
    ASSERT_TRUE(TaskFirst(&e));
    EXPECT_EQ(e.dwSize, 40u);
    EXPECT_EQ(e.hTask, GetCurrentTask());
    EXPECT_EQ(e.hInst, GetProgramInstance());
    EXPECT_NE(e.hTask, e.hInst);
    EXPECT_NE(e.hTask, 0);
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(n, 0);
    path[n] = '\0';
    std::string base = std::strrchr(path, '/') + 1;
    EXPECT_EQ(std::string(e.szModule), base.substr(0, 8));
    EXPECT_TRUE(IsTask(GetCurrentTask()));
    EXPECT_FALSE(IsTask(0));
    EXPECT_EQ(task_list().size(), 1u);  // no started program runs
}

TEST_F(TaskTest, StartedProgramIsListedUntilItEnds) {
    HINSTANCE h = start_waiter("one");
    ASSERT_GE(h, 32);
    HTASK task = task_of_instance(h);
    ASSERT_NE(task, 0);
    std::vector<TASKENTRY> all = task_list();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].hTask, task);
    EXPECT_EQ(all[1].hInst, h);
    EXPECT_EQ(all[1].hTaskParent, GetCurrentTask());
    EXPECT_STREQ(all[1].szModule, "waiter.s");
    EXPECT_NE(task, h);

    // Asking after a running started task tells the wait to yield; asking
    // after the program itself does not.
    plat::yield::take();
    EXPECT_TRUE(IsTask(task));
    EXPECT_TRUE(plat::yield::take());
    EXPECT_TRUE(IsTask(GetCurrentTask()));
    EXPECT_FALSE(plat::yield::take());

    ASSERT_TRUE(release(dir_ / "one"));
    pid_t pid = pid_of("one");
    ASSERT_TRUE(wait_for_task(task));
    EXPECT_FALSE(IsTask(task));
    EXPECT_EQ(task_list().size(), 1u);
    EXPECT_EQ(task_of_instance(h), 0);
    char path[256];
    EXPECT_EQ(GetModuleFileName(h, path, sizeof path), 0);  // the instance is gone too
    // Reaped: not even a zombie is left.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(TaskTest, WalkGoesOnPastATaskThatEnded) {
    HINSTANCE a = start_waiter("a");
    HINSTANCE b = start_waiter("b");
    HINSTANCE c = start_waiter("c");
    ASSERT_GE(a, 32);
    ASSERT_GE(b, 32);
    ASSERT_GE(c, 32);
    std::vector<TASKENTRY> all = task_list();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].hInst, a);  // in the order of their start
    EXPECT_EQ(all[2].hInst, b);
    EXPECT_EQ(all[3].hInst, c);

    TASKENTRY e{};
    e.dwSize = sizeof e;
    ASSERT_TRUE(TaskFirst(&e));
    ASSERT_TRUE(TaskNext(&e));
    ASSERT_EQ(e.hInst, a);
    HTASK b_task = task_of_instance(b);
    ASSERT_TRUE(release(dir_ / "b"));
    ASSERT_TRUE(wait_for_task(b_task));
    ASSERT_TRUE(TaskNext(&e));  // from a, whose next was b
    EXPECT_EQ(e.hInst, c);
    EXPECT_FALSE(TaskNext(&e));
}

TEST_F(TaskTest, ChildrenOfOthersAreNotReaped) {
    pid_t own = fork();
    ASSERT_GE(own, 0);
    if (own == 0) _exit(7);
    write_script(dir_ / "quick.sh", "#!/bin/sh\nexit 0\n");
    HINSTANCE h = ShellExecute(0, "open", "quick.sh", nullptr, dir_.path().c_str(), 7);
    ASSERT_GE(h, 32);
    HTASK task = task_of_instance(h);
    if (task != 0) {
        ASSERT_TRUE(wait_for_task(task));
    }
    EXPECT_EQ(task_list().size(), 1u);
    int status = 0;
    ASSERT_EQ(waitpid(own, &status, 0), own);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

namespace {

// Serves messages (bounded) until a process no longer exists.
bool wait_gone(pid_t pid) {
    MSG m{};
    for (int i = 0; i < 4000; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        IsTask(1);
        plat::yield::note_task_poll();
        if (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    }
    return false;
}

}  // namespace

TEST_F(TaskTest, TerminateAppEndsTheProgramsWholeGroup) {
    // A program with a child of its own, and one that ignores SIGTERM: both
    // groups end, the second by SIGKILL once the grace time is over.
    process_test::write_script(dir_ / "parent.sh",
                               "#!/bin/sh\nsleep 60 & echo $! > child.pid\necho $$ > parent.pid\nwait\n");
    process_test::write_script(dir_ / "stubborn.sh",
                               "#!/bin/sh\ntrap '' TERM\necho $$ > stubborn.pid\n"
                               "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
    HINSTANCE parent = ShellExecute(0, "open", "parent.sh", "", dir_.path().c_str(), 7);
    HINSTANCE stubborn = ShellExecute(0, "open", "stubborn.sh", "", dir_.path().c_str(), 7);
    ASSERT_GE(parent, 32);
    ASSERT_GE(stubborn, 32);
    HTASK parent_task = task_of_instance(parent);
    HTASK stubborn_task = task_of_instance(stubborn);
    auto written = [&](const char* name) {
        for (int i = 0; i < 20000; ++i) {
            if (read_file(dir_ / name).find('\n') != std::string::npos) return true;
            usleep(1000);
        }
        return false;
    };
    ASSERT_TRUE(written("child.pid"));
    ASSERT_TRUE(written("parent.pid"));
    ASSERT_TRUE(written("stubborn.pid"));
    pid_t child = static_cast<pid_t>(std::stol(read_file(dir_ / "child.pid")));

    // The layer's clock stands still until the grace time is given below,
    // so that it cannot run out while the first group's end is waited for,
    // however slowly the host reaps the orphaned child.
    win::testing::hold_clock(true);
    TerminateApp(parent_task, NO_UAE_BOX);
    TerminateApp(stubborn_task, NO_UAE_BOX);
    TerminateApp(GetCurrentTask(), NO_UAE_BOX);  // the program itself is left alone
    TerminateApp(0, NO_UAE_BOX);
    EXPECT_TRUE(wait_for_task(parent_task));
    EXPECT_TRUE(wait_gone(child));
    // SIGTERM is ignored: it is still there now, and gone after the grace time.
    EXPECT_TRUE(IsTask(stubborn_task));
    win::testing::advance_clock(TERMINATE_GRACE_MS);
    win::testing::hold_clock(false);
    EXPECT_TRUE(wait_for_task(stubborn_task));
    EXPECT_TRUE(IsTask(GetCurrentTask()));
}

namespace {

// A window that notes the task-end notices it is posted.
std::vector<WPARAM> g_ended_tasks;
LRESULT notice_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_USER + 9) {
        g_ended_tasks.push_back(wparam);
        return 0;
    }
    return DefWindowProc(hwnd, msg, wparam, lparam);
}

}  // namespace

TEST_F(TaskTest, TheEndOfATaskIsPostedWhereItWasAskedFor) {
    static bool registered = false;
    if (!registered) {
        WNDCLASS wc{};
        wc.lpfnWndProc = notice_proc;
        wc.hInstance = GetProgramInstance();
        wc.lpszClassName = "task-notice-test";
        registered = RegisterClass(&wc) != 0;
    }
    HWND window = CreateWindow("task-notice-test", "", 0, 0, 0, 10, 10, 0, 0, GetProgramInstance(), nullptr);
    ASSERT_NE(window, 0);
    g_ended_tasks.clear();
    HTASK first_task = task_of_instance(start_waiter("first"));
    HTASK second_task = task_of_instance(start_waiter("second"));
    ASSERT_NE(first_task, 0);
    ASSERT_NE(second_task, 0);
    EXPECT_TRUE(NotifyTaskEnd(first_task, window, WM_USER + 9));
    // Nothing is asked for the second; the program itself and no task at
    // all cannot be asked for.
    EXPECT_FALSE(NotifyTaskEnd(GetCurrentTask(), window, WM_USER + 9));
    EXPECT_FALSE(NotifyTaskEnd(0, window, WM_USER + 9));

    ASSERT_TRUE(release(dir_ / "second"));
    ASSERT_TRUE(release(dir_ / "first"));
    // The notice comes through the loop's turns alone, without asking
    // after the tasks.
    MSG m{};
    SetTimer(window, 1, 10, nullptr);
    for (int i = 0; i < 3000 && g_ended_tasks.empty(); ++i) {
        if (GetMessage(&m, 0, 0, 0) <= 0) break;
        DispatchMessage(&m);
    }
    KillTimer(window, 1);
    EXPECT_EQ(g_ended_tasks, std::vector<WPARAM>{static_cast<WPARAM>(first_task)});
    EXPECT_FALSE(IsTask(first_task));
    EXPECT_TRUE(wait_for_task(second_task));
    // An ended task can no longer be asked for.
    EXPECT_FALSE(NotifyTaskEnd(first_task, window, WM_USER + 9));
    while (PeekMessage(&m, window, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    EXPECT_EQ(g_ended_tasks.size(), 1u);
    DestroyWindow(window);
}
