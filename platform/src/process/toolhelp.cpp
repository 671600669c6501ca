// TOOLHELP's task list: the program itself, then every program the layer
// started that still runs, in the order they were started.
//
// Task handles are 16-bit numbers of their own, handed out in turn so that
// an ended task's handle comes back as late as possible, and never equal to
// a live instance handle, so that a task is not mistaken for an instance.
// Each question about the list first reaps the started programs that have
// ended (a waitpid without waiting for each started pid) when a SIGCHLD
// came since the last look, so the answer is current even before the
// SIGCHLD wake-up has run; without one nothing can have ended, and the host
// is asked only every 20 ms, in case the signal's handler was replaced. A question about a
// started program that still runs tells the message wait that the program
// polls for a task, so that its next empty PeekMessage yields. A task whose
// end was asked for (NotifyTaskEnd) posts its notice when it is reaped.
#include "win/toolhelp.h"

#include "process/instances.h"
#include "process/processes_internal.h"
#include "core/loop.h"
#include "core/yield.h"
#include "files/lookup.h"
#include "win/kernel.h"
#include "win/user.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace plat::tasks {

namespace {

constexpr unsigned kFirstTaskHandle = 0x2000;

struct Task {
    win::HTASK task = 0;
    win::HINSTANCE instance = 0;
    pid_t pid = 0;  // 0 for the program itself
    std::string module;
    win::HWND notify_window = 0;  // gets notify_message at the end (0: nobody asked)
    win::UINT notify_message = 0;
};

struct List {
    Task program;  // task 0 until first asked for
    std::vector<Task> started;
    unsigned next = kFirstTaskHandle;
};

List& list() {
    static List l;
    return l;
}

// Whether a handle is taken by a task of the list.
bool in_use(win::HTASK handle) {
    List& l = list();
    if (l.program.task == handle) return true;
    return std::any_of(l.started.begin(), l.started.end(),
                       [handle](const Task& t) { return t.task == handle; });
}

// The next free task handle (never 0, never a live instance), or 0.
win::HTASK new_handle() {
    List& l = list();
    for (unsigned tries = 0; tries < 0x10000; ++tries) {
        unsigned candidate = l.next;
        l.next = candidate >= 0xFFFF ? 1 : candidate + 1;
        auto handle = static_cast<win::HTASK>(candidate);
        if (handle == 0 || in_use(handle) || instances::exists(handle)) continue;
        return handle;
    }
    return 0;
}

// The module name of a task entry: the file's base name cut to 8 characters.
std::string module_of(const std::string& name) {
    std::string base = name;
    auto slash = base.find_last_of('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    if (base.size() > static_cast<std::size_t>(win::MAX_MODULE_NAME)) base.resize(win::MAX_MODULE_NAME);
    return base;
}

// The program's own task, made when first asked for.
const Task& program_task() {
    List& l = list();
    if (l.program.task == 0) {
        l.program.instance = win::GetProgramInstance();
        l.program.module = module_of(instances::module_name(l.program.instance));
        l.program.task = new_handle();
    }
    return l.program;
}

// The tasks in list order: the program, then the started ones.
std::vector<const Task*> all_tasks() {
    std::vector<const Task*> all;
    all.push_back(&program_task());
    for (const Task& t : list().started) all.push_back(&t);
    return all;
}

// Fills a task entry; hNext names the task after it (0 at the end).
void fill(win::TASKENTRY* e, const Task& t, const Task* next) {
    const win::DWORD size = e->dwSize;
    std::memset(e, 0, sizeof *e);
    e->dwSize = size;
    e->hTask = t.task;
    e->hTaskParent = t.pid == 0 ? 0 : program_task().task;
    e->hInst = t.instance;
    e->hModule = t.instance;
    std::strncpy(e->szModule, t.module.c_str(), win::MAX_MODULE_NAME);
    e->szModule[win::MAX_MODULE_NAME] = '\0';
    e->hNext = next != nullptr ? next->task : 0;
    if (t.pid != 0) yield::note_task_poll();
}

}  // namespace

win::HTASK add_started(pid_t pid, win::HINSTANCE instance, const std::string& module) {
    program_task();
    win::HTASK handle = new_handle();
    if (handle == 0) return 0;
    list().started.push_back(Task{handle, instance, pid, module_of(module)});
    return handle;
}

namespace {

// Process groups that were asked to end and still wait for their SIGKILL.
std::vector<pid_t> ending;

// Forces a group whose grace time is over (a loop timer's callback).
void force_ended(pid_t group) {
    auto it = std::find(ending.begin(), ending.end(), group);
    if (it == ending.end()) return;
    ending.erase(it);
    // A group with no member left is no error (ESRCH).
    if (kill(-group, SIGKILL) != 0 && errno == ESRCH) kill(group, SIGKILL);
}

}  // namespace

void terminate(win::HTASK task) {
    if (task == 0) return;
    for (const Task& t : list().started) {
        if (t.task != task || t.pid <= 0) continue;
        // The program runs in a group of its own (process_spawn.cpp): all of
        // it is asked to end, whatever it started.
        if (kill(-t.pid, SIGTERM) != 0) kill(t.pid, SIGTERM);
        if (std::find(ending.begin(), ending.end(), t.pid) != ending.end()) return;
        ending.push_back(t.pid);
        pid_t group = t.pid;
        loop::after(win::TERMINATE_GRACE_MS, [group] { force_ended(group); }, "task end grace");
        return;
    }
}

void reap() {
    auto& started = list().started;
    // Looks at the host only after a SIGCHLD (see the top of this file).
    static std::uint64_t signals_seen = UINT64_MAX;
    static std::int64_t asked_at_ms = 0;
    if (started.empty()) return;
    std::uint64_t signals = proc::child_signal_count();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    std::int64_t now_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    if (signals != UINT64_MAX && signals == signals_seen && now_ms - asked_at_ms < 20) return;
    signals_seen = signals;
    asked_at_ms = now_ms;
    // The notices go out once the list is whole again: a window procedure
    // that the post reaches later may ask after the list at once.
    std::vector<Task> ended;
    for (auto it = started.begin(); it != started.end();) {
        int status = 0;
        pid_t r = waitpid(it->pid, &status, WNOHANG);
        // ECHILD: someone else collected it; it has ended all the same.
        if (r == it->pid || (r < 0 && errno == ECHILD)) {
            instances::release_instance(it->instance);
            if (it->notify_window != 0) ended.push_back(*it);
            it = started.erase(it);
            files::forget_lookups();  // what it wrote is looked at anew
        } else {
            ++it;
        }
    }
    for (const Task& t : ended)
        win::PostMessage(t.notify_window, t.notify_message, static_cast<win::WPARAM>(t.task), 0);
}

bool notify_end(win::HTASK task, win::HWND window, win::UINT message) {
    if (task == 0 || window == 0) return false;
    for (Task& t : list().started) {
        if (t.task != task) continue;
        t.notify_window = window;
        t.notify_message = message;
        return true;
    }
    return false;
}

}  // namespace plat::tasks

namespace win {

// The first entry of the task list: the program itself.
BOOL TaskFirst(TASKENTRY* entry) {
    if (entry == nullptr || entry->dwSize < sizeof(TASKENTRY)) return FALSE;
    plat::tasks::reap();
    auto all = plat::tasks::all_tasks();
    plat::tasks::fill(entry, *all[0], all.size() > 1 ? all[1] : nullptr);
    return TRUE;
}

// The entry after the one given; FALSE at the end of the list. When the
// task the entry named as its next has ended meanwhile, the walk goes on
// with the task after the entry's own.
BOOL TaskNext(TASKENTRY* entry) {
    if (entry == nullptr || entry->dwSize < sizeof(TASKENTRY)) return FALSE;
    plat::tasks::reap();
    auto all = plat::tasks::all_tasks();
    std::size_t at = all.size();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (entry->hNext != 0 && all[i]->task == entry->hNext) at = i;
    if (at == all.size()) {
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i]->task == entry->hTask) at = i + 1;
    }
    if (at >= all.size()) return FALSE;
    plat::tasks::fill(entry, *all[at], at + 1 < all.size() ? all[at + 1] : nullptr);
    return TRUE;
}

// Whether a handle names the program's task or a started program that
// still runs.
BOOL IsTask(HTASK task) {
    if (task == 0) return FALSE;
    plat::tasks::reap();
    if (task == plat::tasks::program_task().task) return TRUE;
    for (const auto& t : plat::tasks::list().started) {
        if (t.task == task) {
            plat::yield::note_task_poll();
            return TRUE;
        }
    }
    return FALSE;
}

// The program's own task.
HTASK GetCurrentTask() { return plat::tasks::program_task().task; }

void TerminateApp(HTASK task, WORD flags) {
    (void)flags;
    plat::tasks::terminate(task);
}

// The list is not reaped first: a task that is still listed has not been
// seen to end, and its notice will come.
BOOL NotifyTaskEnd(HTASK task, HWND window, UINT message) {
    return plat::tasks::notify_end(task, window, message) ? TRUE : FALSE;
}

}  // namespace win
