// ShellExecute and WinExec: the result numbers of failed starts, arguments
// that arrive split but never interpreted, the working directory and the
// path rules, and what a started program inherits (nothing it should not).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "process_support.h"
#include "win/kernel.h"
#include "win/shell.h"

using namespace win;
using process_test::kArgsScript;
using process_test::read_file;
using process_test::wait_for_instance;
using process_test::write_script;

namespace {

// Small shell scripts are written to a scratch directory and started through ShellExecute or
// WinExec, and the tests then read the files those scripts leave behind. run() waits for a started
// program to end, so its output can be read straight after the call. A result below 32 is an error
// number and leaves nothing to wait for. The args.sh script writes to the file named by its first
// argument: its working directory on the first line, then the other arguments in brackets, one to
// a line.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // The script's report of its directory is compared with this resolved path. If the scratch
        // path runs through a symbolic link, dir_.path() itself could differ from it.
        char* real = realpath(dir_.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        real_dir_ = real;
        free(real);
        write_script(dir_ / "args.sh", kArgsScript);
    }

    // Starts a program through the shell call and waits for its end.
    UINT run(const char* file, const char* params, const char* directory, const char* verb = "open") {
        HINSTANCE result = ShellExecute(0, verb, file, params, directory, SW_SHOWMINNOACTIVE);
        if (result >= 32) {
            EXPECT_TRUE(wait_for_instance(result));
        }
        return result;
    }

    process_test::ScratchDir dir_;
    std::string real_dir_;
};

}  // namespace

TEST_F(ShellTest, FailedStartsGiveTheOldNumbers) {
    mkdir((dir_ / "sub").c_str(), 0755);
    write_script(dir_ / "plain.sh", "#!/bin/sh\nexit 0\n", 0644);
    write_script(dir_ / "notes.txt", "just some text\n", 0755);
    write_script(dir_ / "lost.sh", "#!/nonexistent/interpreter\n", 0755);
    const std::string d = dir_.path();
    // Each row breaks one thing, and the paths show which number wins. A missing last part gives
    // SE_ERR_FNF, while a missing or unusable folder before it gives SE_ERR_PNF, as in
    // "args.sh\x.sh", where a file stands in the folder's place. The same number covers a missing
    // working directory, though the program itself exists.
    const struct {
        const char* what;
        const char* verb;
        const char* file;
        std::string directory;
        UINT expected;
    } kCases[] = {
        {"missing file", "open", "missing.sh", d, SE_ERR_FNF},
        {"missing folder in the program path", "open", "nodir\\args.sh", d, SE_ERR_PNF},
        {"missing working directory", "open", "args.sh", d + "/nosuch", SE_ERR_PNF},
        {"a file in place of a folder", "open", "args.sh\\x.sh", d, SE_ERR_PNF},
        {"no execute bit", "open", "plain.sh", d, SE_ERR_ACCESSDENIED},
        {"a folder as the program", "open", "sub", d, SE_ERR_ACCESSDENIED},
        {"text without a #! line", "open", "notes.txt", d, SE_ERR_NOASSOC},
        {"a #! line naming no interpreter", "open", "lost.sh", d, SE_ERR_NOASSOC},
        {"a verb other than open", "print", "args.sh", d, SE_ERR_NOASSOC},
        {"an empty program name", "open", "", d, SE_ERR_FNF},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.file, "out.txt", c.directory.c_str(), c.verb), c.expected);
    }
    EXPECT_EQ(ShellExecute(0, nullptr, nullptr, nullptr, nullptr, 0), SE_ERR_FNF);
    EXPECT_TRUE(read_file(dir_ / "out.txt").empty());  // nothing ran
}

TEST_F(ShellTest, ArgumentsArriveSplitAndUninterpreted) {
    // Blanks and tabs separate arguments, and double quotes group: a"b c"d becomes the one
    // argument "ab cd". Single quotes, backticks, $(id), ~, ; and * must arrive as plain
    // characters, which shows that no shell reads the line. The empty pair of quotes leaves no
    // line in the expected output.
    HINSTANCE h = static_cast<HINSTANCE>(
        run("args.sh", "out.txt  one\ttwo   \"three four\" x; rm -rf ~ $(id) `id` 'q' a\"b c\"d \"\" *",
            dir_.path().c_str()));
    ASSERT_GE(h, 32);
    EXPECT_EQ(read_file(dir_ / "out.txt"), real_dir_ + "\n" +
                                               "[one]\n[two]\n[three four]\n[x;]\n[rm]\n[-rf]\n[~]\n"
                                               "[$(id)]\n[`id`]\n['q']\n[ab cd]\n[*]\n");
}

TEST_F(ShellTest, NoParametersMeansNoArguments) {
    write_script(dir_ / "count.sh", "#!/bin/sh\necho $# > count.txt\n");
    ASSERT_GE(run("count.sh", nullptr, dir_.path().c_str()), 32u);
    EXPECT_EQ(read_file(dir_ / "count.txt"), "0\n");
    // A string of blanks must count as no parameters, not as one empty argument, so $# is 0 again.
    ASSERT_GE(run("count.sh", "  \t ", dir_.path().c_str()), 32u);
    EXPECT_EQ(read_file(dir_ / "count.txt"), "0\n");
}

TEST_F(ShellTest, ProgramPathFollowsThePathRules) {
    mkdir((dir_ / "Bin").c_str(), 0755);
    write_script(dir_ / "Bin/Tool.sh", kArgsScript);
    mkdir((dir_ / "work").c_str(), 0755);
    // Relative to the working directory, any case, either separator.
    std::string work = dir_.path() + "\\WORK";
    // The program path is taken from the working directory, not from the test's own:
    // "..\bin\TOOL.SH" seen from work leads to Bin/Tool.sh. The relative result.txt lands in work
    // for the same reason.
    ASSERT_GE(run("..\\bin\\TOOL.SH", "result.txt via-relative", work.c_str()), 32u);
    EXPECT_EQ(read_file(dir_ / "work/result.txt"), real_dir_ + "/work\n[via-relative]\n");

    // An absolute program path with no directory runs in the current one.
    std::string absolute = dir_ / "bin/tool.sh";
    // The output path is absolute because the program runs in the test's current directory, where
    // a relative name would leave a file outside the scratch directory.
    std::string out = dir_ / "abs.txt";
    std::string params = out + " via-absolute";
    ASSERT_GE(run(absolute.c_str(), params.c_str(), nullptr), 32u);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char* real_cwd = realpath(cwd, nullptr);
    EXPECT_EQ(read_file(out), std::string(real_cwd) + "\n[via-absolute]\n");
    free(real_cwd);
}

TEST_F(ShellTest, StartedProgramInheritsNothingItShouldNot) {
    // Conditions the child must not see: an ignored and a blocked signal, and
    // a descriptor without close-on-exec.
    struct sigaction old_pipe {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Ignored signals and the blocked mask both survive exec, so unless the start resets them the
    // child would report nonzero SigIgn and SigBlk lines.
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old_mask);
    // Without O_CLOEXEC this descriptor would pass through exec, so the start itself has to keep
    // it from the child.
    int leaked = open((dir_ / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaked, 0);

    // The signal state is read by grep of itself: the shell blocks every
    // signal for a moment while it forks, so its own entry would race. The
    // descriptor is looked for by the file it names, not by its number: the
    // number may be one that the shell uses for itself (its script).
    write_script(dir_ / "env.sh",
                 "#!/bin/sh\n"
                 "std=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
                 "{\n"
                 "  echo \"$std\"\n"
                 "  leak=closed\n"
                 "  for fd in /proc/$$/fd/*; do [ \"$(readlink \"$fd\")\" = \"$1\" ] && leak=leaked; done\n"
                 "  echo $leak\n"
                 "  [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own-group || echo shared-group\n"
                 "  grep -E '^Sig(Ign|Blk)' /proc/self/status\n"
                 "  if read line; then echo input; else echo no-input; fi\n"
                 "} > report.txt\n");
    // readlink on /proc gives the resolved path. Passing the unresolved one could make the
    // comparison in the script miss a leaked descriptor and report "closed".
    std::string param = real_dir_ + "/leak";
    UINT result = run("env.sh", param.c_str(), dir_.path().c_str());

    // The descriptor, mask and SIGPIPE action are put back before the first assertion on the
    // result, since a failing ASSERT returns at once and would leave them changed for later tests.
    close(leaked);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_GE(result, 32u);
    // "own-group" means that field 5 of the child's stat entry, its process group, equals its own
    // process id. "no-input" follows from /dev/null as standard input, where read meets the end at
    // once.
    EXPECT_EQ(read_file(dir_ / "report.txt"),
              "/dev/null /dev/null /dev/null\nclosed\nown-group\n"
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nno-input\n");
}

TEST_F(ShellTest, NothingReachesTheTerminal) {
    write_script(dir_ / "noisy.sh", "#!/bin/sh\necho to-stdout\necho to-stderr >&2\ntouch done.txt\n");
    // Standard output and error of this process go to a file meanwhile.
    std::string capture = dir_ / "capture.txt";
    int sink = open(capture.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(sink, 0);
    // Text still buffered by stdio would otherwise be written into the capture file after the
    // switch and look like output of the script.
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1);
    int saved_err = dup(2);
    // dup2 does not copy close-on-exec, so descriptors 1 and 2 would reach the child if the start
    // did not replace them. The flag on sink covers only its original number.
    dup2(sink, 1);
    dup2(sink, 2);
    UINT result = run("noisy.sh", nullptr, dir_.path().c_str());
    fflush(stdout);
    fflush(stderr);
    // The real outputs return before any check, so that a failure message goes to the terminal and
    // not into the capture.
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(sink);
    ASSERT_GE(result, 32u);
    EXPECT_EQ(read_file(dir_ / "done.txt"), "");
    // read_file also gives an empty string where there is no file, so access() is what shows that
    // the script reached its last command.
    EXPECT_TRUE(access((dir_ / "done.txt").c_str(), F_OK) == 0);
    EXPECT_EQ(read_file(capture), "");
}

TEST_F(ShellTest, WinExecTakesTheFirstWordAsTheProgram) {
    mkdir((dir_ / "with space").c_str(), 0755);
    write_script(dir_ / "with space/args.sh", kArgsScript);
    std::string out = dir_ / "winexec.txt";
    // The quotes keep the blank in the folder name inside the first word. $HOME must arrive
    // unexpanded.
    std::string line = "\"" + (dir_ / "with space/args.sh") + "\" " + out + " a  \"b c\" $HOME";
    UINT h = WinExec(line.c_str(), SW_SHOWNORMAL);
    ASSERT_GE(h, 32u);
    ASSERT_TRUE(wait_for_instance(static_cast<HINSTANCE>(h)));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char* real_cwd = realpath(cwd, nullptr);
    EXPECT_EQ(read_file(out), std::string(real_cwd) + "\n[a]\n[b c]\n[$HOME]\n");
    free(real_cwd);

    write_script(dir_ / "notes.txt", "plain text\n", 0755);
    std::string text = dir_ / "notes.txt";
    std::string missing = dir_ / "missing";
    // The program is the first word here too: "missing x" lacks the file itself, "missing/prog x"
    // its folder. notes.txt has its execute bit but no #! line, and WinExec answers 11 where
    // ShellExecute gives SE_ERR_NOASSOC.
    const struct {
        const char* what;
        std::string line;
        UINT expected;
    } kCases[] = {
        {"empty line", "", SE_ERR_FNF},
        {"blanks only", "   ", SE_ERR_FNF},
        {"missing program", missing + " x", SE_ERR_FNF},
        {"missing folder", missing + "/prog x", SE_ERR_PNF},
        {"no program", text, 11},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WinExec(c.line.c_str(), SW_SHOWNORMAL), c.expected);
    }
}
