// Value interpretation and program entries: plain paths, refusals in search
// mode, the command line's parts, and programs that are started and whose
// end the loop hears of while it goes on serving messages.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/base.h"
#include "gopher/program.h"
#include "gopher/request.h"
#include "gopher/resolve.h"
#include "gopher/waits.h"
#include "gopher_site.h"
#include "win/kernel.h"
#include "win/toolhelp.h"
#include "win/user.h"

namespace {

using gopher_test::Site;

// The first blank ends the program, and the first ';' before that blank splits off the working
// directory. In "prog a;b c" the ';' comes later and stays in the parameters. An apostrophe stands
// for a blank in the program's name only: "d'ir;my'prog" gives "d'ir" and "my prog".
TEST(SplitCommand, CutsWorkingDirectoryProgramAndParameters) {
    static const struct {
        std::string line;
        const char* work_dir;
        const char* program;
        std::string params;
    } kCases[] = {
        {"prog a b", "sub", "prog", "a b"},
        {"prog", "sub", "prog", ""},
        {"prog ", "sub", "prog", ""},
        {"bin;prog a", "bin", "prog", "a"},
        {"c:\\dir;prog", "c:\\dir", "prog", ""},
        {";prog x", "sub", "prog", "x"},
        {"a;b;c x", "a", "b;c", "x"},
        {"prog a;b c", "sub", "prog", "a;b c"},
        {"my'prog x'y", "sub", "my prog", "x'y"},
        {"d'ir;my'prog", "d'ir", "my prog", ""},
        {"prog  two  blanks ", "sub", "prog", " two  blanks "},
        {"prog " + std::string(500, 'p'), "sub", "prog", std::string(500, 'p')},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE("line \"" + c.line + "\"");
        // The buffers start with junk so that an expected empty part proves that split_command
        // wrote it.
        char work_dir[kWorkDirSize] = "junk";
        char program[kProgramSize] = "junk";
        char params[kParamsSize] = "junk";
        // "sub" is the directory to fall back on; it is used when there is no ';' and also when
        // nothing stands before it, as in ";prog x".
        EXPECT_EQ(split_command(work_dir, program, params, c.line.c_str(), "sub"), 0);
        EXPECT_STREQ(work_dir, c.work_dir);
        EXPECT_STREQ(program, c.program);
        EXPECT_EQ(std::string(params), c.params);
    }
}

TEST(SplitCommand, PartsThatDoNotFitAreRefused) {
    // Each line has one part of 250 characters, too long for its buffer: first the program alone,
    // then the directory, then the program behind a directory.
    static const std::string kLines[] = {
        std::string(250, 'p') + " x",
        std::string(250, 'd') + ";prog x",
        "dir;" + std::string(250, 'p'),
    };
    for (const auto& line : kLines) {
        char work_dir[kWorkDirSize];
        char program[kProgramSize];
        char params[kParamsSize];
        EXPECT_EQ(split_command(work_dir, program, params, line.c_str(), "sub"), 1);
        // A refusal empties all three parts, including those that would have fitted, so no
        // half-split command is left to run.
        EXPECT_STREQ(work_dir, "");
        EXPECT_STREQ(program, "");
        EXPECT_STREQ(params, "");
    }
}

// A target with an expanded command, as expand_value leaves it.
std::unique_ptr<target> expanded(const char* command, int item_type, int search_mode = 0) {
    // make_unique value-initialises the record, so fields not set below don't hold leftovers from
    // the heap.
    auto t = std::make_unique<target>();
    std::strcpy(t->dir, ".");
    // strcpy checks no length, so the command must fit the field; the longest one used here has
    // 250 characters.
    std::strcpy(t->command, command);
    t->item_type = static_cast<std::int16_t>(item_type);
    t->search_mode = static_cast<std::uint16_t>(search_mode);
    return t;
}

TEST(InterpretValue, PlainPathsAndRefusals) {
    Site site;
    static const struct {
        const char* command;
        int item_type;
        int search_mode;
        resolve_status status;
        const char* result;
    } kCases[] = {
        {"docs\\a.txt", '0', 0, resolve_status::ok, "docs\\a.txt"},
        {"docs\\a.txt", '1', 0, resolve_status::ok, "docs\\a.txt"},
        {"docs\\a.txt", '9', 1, resolve_status::ok, "docs\\a.txt"},
        {"", '9', 0, resolve_status::ok, ""},
        {"prog arg", '0', 1, resolve_status::refused, ""},
        {"menu.gm", 's', 1, resolve_status::refused, ""},
        {"no-such-program-anywhere arg", '0', 0, resolve_status::failed, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("command \"") + c.command + "\"");
        auto t = expanded(c.command, c.item_type, c.search_mode);
        EXPECT_EQ(interpret_value(t.get()), c.status);
        EXPECT_STREQ(t->result_path, c.result);
    }
    EXPECT_TRUE(site.temp_files().empty());
}

TEST(InterpretValue, PlainPathLongerThanAPathIsRefused) {
    Site site;
    std::string path(250, 'a');
    auto t = expanded(path.c_str(), '0');
    EXPECT_EQ(interpret_value(t.get()), resolve_status::refused);
    EXPECT_STREQ(t->result_path, "");
}

TEST(ProgramStatus, EachEndOfAProgramGetsItsAnswer) {
    // How a program entry's program ended decides its request's answer: its
    // own file when it ended by itself, invalid.txt when the shell did not
    // start it, error.txt (the server's failure) when the server refused or
    // ended it.
    static const struct {
        program_status program;
        resolve_status status;
        const char* answer;
    } kCases[] = {
        {program_status::ended, resolve_status::ok, nullptr},
        {program_status::not_started, resolve_status::failed, "invalid.txt"},
        {program_status::too_many, resolve_status::server_failed, "error.txt"},
        {program_status::timed_out, resolve_status::server_failed, "error.txt"},
        {program_status::client_gone, resolve_status::server_failed, "error.txt"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.program));
        EXPECT_EQ(entry_status(c.program), c.status);
        const char* answer = answer_file_for(entry_status(c.program));
        EXPECT_STREQ(answer != nullptr ? answer : "", c.answer != nullptr ? c.answer : "");
    }
}

TEST(Tasks, HandlesThatAreNoTasks) {
    // Windows start functions report failure with an instance value below 32, so 0, 1 and 31 must
    // not be looked up as tasks.
    for (win::HINSTANCE small : {0, 1, 31}) EXPECT_EQ(task_of_instance(small), 0);
    EXPECT_EQ(task_alive(0), 0);
    // Waiting for no task comes back with 1 and doesn't block.
    EXPECT_EQ(wait_for_task(0), 1);
    win::HTASK self = win::GetCurrentTask();
    EXPECT_EQ(task_of_instance(win::GetProgramInstance()), self);
    // A living task is reported by its own handle, not by 1, so callers can only test the result
    // against 0.
    EXPECT_EQ(task_alive(self), self);
}

// A window of the test that stands for the main window and counts the
// messages it is sent; a handler may start a nested request.
std::vector<std::string> g_events;
std::function<void()> g_nested;
std::filesystem::path g_release;  // made when the third counted message is served
win::LRESULT test_window_proc(win::HWND hwnd, win::UINT msg, win::WPARAM wparam,
                              win::LPARAM lparam) {
    if (msg == win::WM_USER + 7) {
        g_events.push_back("message");
        if (!g_release.empty() && g_events.size() == 3) std::ofstream(g_release).put('\n');
        return 0;
    }
    if (msg == win::WM_USER + 8) {
        if (g_nested) g_nested();
        return 0;
    }
    if (msg == WM_PROGRAM_ENDED) {
        program_ended(static_cast<win::HTASK>(wparam));
        return 0;
    }
    return win::DefWindowProc(hwnd, msg, wparam, lparam);
}

class Program : public ::testing::Test {
protected:
    Program() {
        static bool registered = false;
        if (!registered) {
            win::WNDCLASS wc{};
            wc.lpfnWndProc = test_window_proc;
            wc.hInstance = win::GetProgramInstance();
            wc.lpszClassName = "gopher-program-test";
            registered = win::RegisterClass(&wc) != 0;
        }
        window = win::CreateWindow("gopher-program-test", "", 0, 0, 0, 10, 10, 0, 0,
                                   win::GetProgramInstance(), nullptr);
        saved_main = main_window;
        main_window = window;
        g_events.clear();
        g_nested = nullptr;
        g_release.clear();
        ended.clear();
        on_end = nullptr;
    }

    ~Program() override {
        main_window = saved_main;
        win::MSG msg;
        while (win::PeekMessage(&msg, window, 0, 0, win::PM_REMOVE)) {
        }
        win::DestroyWindow(window);
        g_nested = nullptr;
        on_end = nullptr;
    }

    // Resolves a selector as a client's request, waiting in place.
    resolve_status resolve(const std::string& selector, std::string* result, int* is_temp) {
        char path[200];
        resolve_status status = resolve_selector(selector.c_str(), path, 0, "10.1.2.3", is_temp);
        *result = path;
        return status;
    }

    // Starts a client's request whose end comes to note_end under a name.
    static resolve_status start(const std::string& selector, const char* name, target** waiting = nullptr) {
        char path[200];
        int is_temp = 0;
        return resolve_selector(selector.c_str(), path, 0, "10.1.2.3", &is_temp, nullptr, note_end,
                                const_cast<char*>(name), waiting);
    }

    // The end of a request that waited, in the order they came.
    struct Ended {
        std::string name;
        resolve_status status;
        std::string path;
        int is_temp;
    };
    static inline std::vector<Ended> ended;
    static inline std::function<void(const Ended&)> on_end;
    static void note_end(void* owner, resolve_status status, const char* path, int is_temp, int) {
        ended.push_back(Ended{static_cast<const char*>(owner), status, path, is_temp});
        if (on_end) on_end(ended.back());
    }

    // Serves the messages, as the main loop does, until done() says so
    // (bounded: a timer wakes each empty wait).
    bool serve_until(const std::function<bool()>& done) {
        win::SetTimer(window, 99, 10, nullptr);
        win::MSG msg;
        for (int i = 0; i < 3000 && !done(); ++i) {
            if (!win::GetMessage(&msg, 0, 0, 0)) break;
            win::TranslateMessage(&msg);
            win::DispatchMessage(&msg);
        }
        win::KillTimer(window, 99);
        return done();
    }
    bool serve_until_ended(std::size_t count) {
        return serve_until([count] { return ended.size() >= count; });
    }

    Site site;
    win::HWND window = 0;
    win::HWND saved_main = 0;
};

TEST_F(Program, ScriptWritesItsTemporaryFileWhichBecomesTheAnswer) {
    ASSERT_NE(window, 0);
    // The script ends only once the loop has served the three messages, so
    // it cannot end before the request waits for it.
    site.write_script("write.sh",
                      "#!/bin/sh\n"
                      "i=0\n"
                      "while [ ! -f released ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                      "printf 'client %s params [%s] [%s] [%s]\\n' \"$2\" \"$3\" \"$4\" \"$5\" > \"$1\"\n");
    g_release = site.data() / "released";
    site.write("~gopher.tab", "\tprog\twrite.sh $T $C $P\t0\n");
    for (int i = 0; i < 3; ++i) win::PostMessage(window, win::WM_USER + 7, 0, 0);

    ASSERT_EQ(start("prog x;y $(id) `id`", "prog"), resolve_status::waiting);
    EXPECT_EQ(programs_running(), 1);
    ASSERT_TRUE(serve_until_ended(1));
    EXPECT_EQ(programs_running(), 0);
    // The request ended only after the script had written its file, and the
    // messages that came meanwhile were served by the loop.
    EXPECT_EQ(ended[0].status, resolve_status::ok);
    EXPECT_EQ(ended[0].is_temp, 1);
    EXPECT_EQ(Site::read(ended[0].path), "client 10.1.2.3 params [x;y] [$(id)] [`id`]\n");
    EXPECT_EQ(g_events.size(), 3u);
    std::filesystem::remove(ended[0].path);
    EXPECT_TRUE(site.temp_files().empty());
}

TEST_F(Program, FailedStartLeavesNoTemporaryFile) {
    site.write("~gopher.tab", "\tprog\tno-such-program $T\t0\n\tnoexec\tplain.txt $T\t0\n");
    site.write("plain.txt", "not a program");
    std::string result;
    int is_temp = 0;
    EXPECT_EQ(resolve("prog", &result, &is_temp), resolve_status::failed);
    EXPECT_EQ(is_temp, 0);
    EXPECT_EQ(resolve("noexec", &result, &is_temp), resolve_status::failed);
    EXPECT_EQ(is_temp, 0);
    EXPECT_TRUE(site.temp_files().empty());
}

TEST_F(Program, ClientTextNeverBecomesTheProgram) {
    site.write_script("ok.sh", "#!/bin/sh\necho ok > \"$1\"\n");
    site.write("~gopher.tab", "\trun\t$P $T\t0\n\tdirrun\t$P;ok.sh $T\t0\n");
    std::string result;
    int is_temp = 0;
    EXPECT_EQ(resolve("run ok.sh", &result, &is_temp), resolve_status::refused);
    EXPECT_EQ(resolve("dirrun .", &result, &is_temp), resolve_status::refused);
    EXPECT_EQ(is_temp, 0);
    EXPECT_TRUE(site.temp_files().empty());
}

TEST_F(Program, ClientTextNeverMovesTheValuesOwnArguments) {
    // The script writes its arguments, one a line, into the file its last
    // argument names (the value puts $T after the client's text).
    site.write_script("last.sh",
                      "#!/bin/sh\n"
                      "for out; do :; done\n"
                      "for a; do [ \"$a\" = \"$out\" ] || printf '%s\\n' \"$a\"; done > \"$out\"\n");
    site.write_script("first.sh", "#!/bin/sh\nout=$1; shift\nprintf '%s\\n' \"$@\" > \"$out\"\n");
    site.write("~gopher.tab", "\tlast\tlast.sh $P $T\t0\n\tfirst\tfirst.sh $T $P\t0\n");
    std::filesystem::path elsewhere = site.data() / "elsewhere";
    std::string result;
    int is_temp = 0;

    // Text that would shift or swallow the temporary file's name is refused
    // and the program never runs.
    for (std::string params : {std::string("a ") + elsewhere.string(), std::string("\""),
                               std::string("\"a b\"")}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(resolve("last " + params, &result, &is_temp), resolve_status::refused);
        EXPECT_EQ(is_temp, 0);
        EXPECT_FALSE(std::filesystem::exists(elsewhere));
    }
    EXPECT_TRUE(site.temp_files().empty());

    // A single word still reaches the program where the value put it.
    ASSERT_EQ(resolve("last word", &result, &is_temp), resolve_status::ok);
    EXPECT_EQ(Site::read(result), "word\n");
    std::filesystem::remove(result);

    // With nothing of the value's own after it, client text splits as
    // before, and quotes group.
    ASSERT_EQ(resolve("first a b \"c d\"", &result, &is_temp), resolve_status::ok);
    EXPECT_EQ(Site::read(result), "a\nb\nc d\n");
    std::filesystem::remove(result);
    EXPECT_TRUE(site.temp_files().empty());
}

TEST_F(Program, WorkingDirectoryIsTheRequestsDirectory) {
    site.write_script("sub/pwd.sh", "#!/bin/sh\npwd -P > \"$1\"\n");
    site.write("sub/~gopher.tab", "\tpwd\t$D\\pwd.sh $T\t0\n");
    site.mkdir("other");
    site.write("~gopher.tab", "\tpwd\tother;$D\\sub\\pwd.sh $T\t0\n");
    std::string result;
    int is_temp = 0;
    ASSERT_EQ(resolve("sub\\pwd", &result, &is_temp), resolve_status::ok);
    EXPECT_EQ(std::filesystem::path(Site::read(result).substr(0, Site::read(result).size() - 1)),
              std::filesystem::canonical(site.data() / "sub"));
    std::filesystem::remove(result);
    ASSERT_EQ(resolve("pwd", &result, &is_temp), resolve_status::ok);
    EXPECT_EQ(std::filesystem::path(Site::read(result).substr(0, Site::read(result).size() - 1)),
              std::filesystem::canonical(site.data() / "other"));
    std::filesystem::remove(result);
}

TEST_F(Program, WaitsDoNotNest) {
    // The first program ends once the second request, started while the
    // first waits, has begun; the second ends only after the first request
    // has ended. Nested waits could never finish so: the first would wait
    // inside the second's.
    site.write_script("first.sh",
                      "#!/bin/sh\n"
                      "i=0\n"
                      "while [ ! -f released ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                      "echo first > \"$1\"\n");
    site.write_script("second.sh",
                      "#!/bin/sh\n"
                      "i=0\n"
                      "while [ ! -f second-go ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                      "echo second > \"$1\"\n");
    site.write("~gopher.tab", "\tfirst\tfirst.sh $T\t0\n\tsecond\tsecond.sh $T\t0\n");

    g_nested = [&] {
        EXPECT_EQ(start("second", "second"), resolve_status::waiting);
        EXPECT_EQ(programs_running(), 2);
        std::ofstream(site.data() / "released").put('\n');
    };
    on_end = [&](const Ended& e) {
        if (e.name == "first") std::ofstream(site.data() / "second-go").put('\n');
    };
    win::PostMessage(window, win::WM_USER + 8, 0, 0);
    ASSERT_EQ(start("first", "first"), resolve_status::waiting);
    ASSERT_TRUE(serve_until_ended(2));

    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].name, "first");
    EXPECT_EQ(Site::read(ended[0].path), "first\n");
    EXPECT_EQ(ended[1].name, "second");
    EXPECT_EQ(Site::read(ended[1].path), "second\n");
    for (const Ended& e : ended) std::filesystem::remove(e.path);
    EXPECT_EQ(programs_running(), 0);
}

TEST_F(Program, AGivenUpProgramIsEndedAndLeavesNoFile) {
    // The script would run for half a minute and write a file of its own
    // beside the answer; ended with its group, it writes neither.
    site.write_script("long.sh",
                      "#!/bin/sh\n"
                      "echo $$ > pid\n"
                      "sleep 30\n"
                      "echo late > \"$1\"\n"
                      ": > late\n");
    site.write("~gopher.tab", "\tlong\tlong.sh $T\t0\n\tquick\tquick.sh $T\t0\n");
    site.write_script("quick.sh",
                      "#!/bin/sh\n"
                      "i=0\n"
                      "while [ ! -f go ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                      "echo quick > \"$1\"\n");
    target* waiting = nullptr;
    ASSERT_EQ(start("long", "long", &waiting), resolve_status::waiting);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(site.temp_files().size(), 1u);
    cancel_wait(waiting);
    // It counts until its end is seen; a request that comes next ends by
    // itself and is the only one heard of.
    EXPECT_EQ(programs_running(), 1);
    ASSERT_EQ(start("quick", "quick"), resolve_status::waiting);
    std::ofstream(site.data() / "go").put('\n');
    ASSERT_TRUE(serve_until_ended(1));
    EXPECT_TRUE(serve_until([] { return programs_running() == 0; }));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].name, "quick");
    std::filesystem::remove(ended[0].path);
    EXPECT_TRUE(site.temp_files().empty());
    EXPECT_FALSE(std::filesystem::exists(site.data() / "late"));
}

}  // namespace
