// Terminfo entries of the tests' own, compiled with tic into a scratch
// directory that TERMINFO names while a TestTerminfo lives.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "scratch_dir.h"

namespace terminal_test {

// Two entries: one with sequences of its own (a cursor move of another
// final byte, a reverse video of two parameters, 8 colours, no auto-wrap
// switches), and one whose cursor move and colours the desktop cannot use.
inline constexpr char kEntries[] =
    "vardeln-test|a terminal of the tests,\n"
    "\tcolors#8, bel=^G, bold=\\E[1m, rev=\\E[27;7m, smul=\\E[4m,\n"
    "\tcivis=\\E[?25l, cnorm=\\E[?25;12h, clear=\\E[2J\\E[H,\n"
    "\tcup=\\E[%i%p1%d;%p2%df, smcup=\\E[?47h, rmcup=\\E[?47l, sgr0=\\E[m,\n"
    "\tsetaf=\\E[3%p1%dm, setab=\\E[4%p1%dm,\n"
    "vardeln-odd|a terminal of binary moves and odd colours,\n"
    "\tcolors#16, bel=^G, cup=\\EY%p1%' '%+%c%p2%' '%+%c,\n"
    "\tsetaf=\\E]%p1%d;, setab=\\E]%p1%d;, smcup=\\E7,\n";

// A scratch terminfo database with the entries above, named by TERMINFO
// while the object lives; ok() is false when tic is not there.
class TestTerminfo {
public:
    TestTerminfo() {
        std::string source = dir_ / "entries.src";
        test_support::write_file(source, kEntries);
        std::string command = "tic -x -o '" + (dir_ / "db") + "' '" + source + "' > /dev/null 2>&1";
        ok_ = !dir_.path().empty() && std::system(command.c_str()) == 0;
        if (ok_) env_ = std::make_unique<test_support::ScopedEnv>("TERMINFO", (dir_ / "db").c_str());
    }
    bool ok() const { return ok_; }

private:
    test_support::ScratchDir dir_;
    bool ok_ = false;
    std::unique_ptr<test_support::ScopedEnv> env_;
};

}  // namespace terminal_test
