// The command line: the forms of the options, quoted words as the process
// entry joins them, and the lines that are refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "app/options.h"

namespace {

// Feeds whole command lines to parse_options and checks its result code, the start_options it
// fills and its error text. Every test goes through parse(), which bundles those three into one
// Parsed, and most of them walk a table of lines with the line as the trace. A result of 0 means
// the line was taken, kUsageExit that it was refused. The tests share no state, but those with
// relative paths depend on the process's current directory.
struct Parsed {
    int result;
    start_options options;
    std::string error;
};

// The options start zeroed, so a field the line doesn't set compares as empty or false. The error
// text is copied whatever the result, which relies on parse_options leaving a terminated string on
// success too.
Parsed parse(const char* line) {
    Parsed p{};
    char error[300];
    p.result = parse_options(line, &p.options, error, sizeof error);
    p.error = error;
    return p;
}

TEST(Options, FormsOfTheOptions) {
    struct Case {
        const char* line;
        const char* port;
        const char* data;
        bool headless, help, version;
    };
    // A short option takes its value attached or as the next word, a long one after '=' or as the
    // next word. Quotes may surround the option's name as well as a value with blanks, and a
    // closing "--" with nothing behind it is accepted.
    const Case cases[] = {
        {"", "", "", false, false, false},
        {"-p 8080", "8080", "", false, false, false},
        {"-p8080 --headless", "8080", "", true, false, false},
        {"--port 70 --port=71", "71", "", false, false, false},  // the last one counts
        {"-d /srv/gopher", "", "/srv/gopher", false, false, false},
        {"--data=/srv/gopher -h", "", "/srv/gopher", false, true, false},
        {"\"--data\" \"/srv/my site\"", "", "/srv/my site", false, false, false},
        {"-V --", "", "", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = parse(c.line);
        // A refused line ends the whole test here, since its options would mean nothing to the
        // checks below.
        ASSERT_EQ(p.result, 0) << p.error;
        EXPECT_STREQ(p.options.port, c.port);
        EXPECT_STREQ(p.options.data, c.data);
        EXPECT_EQ(p.options.headless, c.headless);
        EXPECT_EQ(p.options.help, c.help);
        EXPECT_EQ(p.options.version, c.version);
    }
}

TEST(Options, PublicName) {
    struct Case {
        const char* line;
        int result;
        const char* hostname;
    };
    const Case cases[] = {
        {"-H gopher.example.org", 0, "gopher.example.org"},
        {"--hostname=gopher-1.example.org -p 70", 0, "gopher-1.example.org"},
        {"-H2001:db8::5", 0, "2001:db8::5"},
        {"-H \"a b\"", kUsageExit, ""},
        {"--hostname=x/y", kUsageExit, ""},
        {"-H", kUsageExit, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = parse(c.line);
        EXPECT_EQ(p.result, c.result) << p.error;
        // The hostname column counts only for accepted lines; the empty strings in the refused
        // rows are never compared.
        if (c.result == 0) {
            EXPECT_STREQ(p.options.hostname, c.hostname);
        }
    }
    EXPECT_EQ(parse("-H a;b").error, "invalid host name 'a;b' (letters, digits, '.', '-', '_', ':')");
    // The letters are all permitted characters, so only the length can get this name refused.
    EXPECT_EQ(parse(("-H " + std::string(200, 'a')).c_str()).result, kUsageExit);
}

TEST(Options, RelativeDataFolderIsTakenFromTheCurrentDirectory) {
    char cwd[200];
    // getcwd returns null when the directory with its NUL needs more than 200 bytes, and the test
    // then stops.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    Parsed p = parse("-d site");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(std::string(p.options.data), std::string(cwd) + "/site");
}

TEST(Options, SettingsFileAndCheck) {
    char cwd[200];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        const char* line;
        std::string config;
        bool check;
    };
    const Case cases[] = {
        {"-c /etc/vardeln/vardeln.ini", "/etc/vardeln/vardeln.ini", false},
        {"--config=etc/v.ini --check", std::string(cwd) + "/etc/v.ini", true},
        {"--check -c/x.ini", "/x.ini", true},
        {"--check", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = parse(c.line);
        ASSERT_EQ(p.result, 0) << p.error;
        EXPECT_EQ(std::string(p.options.config), c.config);
        EXPECT_EQ(p.options.check, c.check);
    }
    // The message names the option in the spelling that was typed, here the short one.
    EXPECT_EQ(parse("-c").error, "option '-c' needs a value");
    EXPECT_EQ(parse("--check=1").error, "option '--check' takes no value");
    // rfind with position 0 can match only at the start, so this compares the message's beginning
    // and leaves the rest open.
    EXPECT_EQ(parse(("-c /" + std::string(300, 'x')).c_str()).error.rfind("configuration file path too long", 0), 0u);
}

TEST(Options, PathsAreTakenUpToTheirBuffersSize) {
    // The longest path that fits with its NUL, absolute or taken from the
    // current directory, and one byte more.
    char cwd[200];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Taken from the member itself, so the limits below follow if the buffer is resized; the one
    // taken off is for the NUL.
    const std::size_t data_room = sizeof start_options{}.data - 1;
    const std::size_t config_room = sizeof start_options{}.config - 1;
    // The joined path is the current directory, a slash and the typed part. With a data_room of
    // 255 and a directory of 20 characters, 234 would remain.
    const std::size_t relative_room = data_room - std::strlen(cwd) - 1;
    struct Case {
        const char* what;
        std::string option;
        std::string path;
        std::string taken;  // empty when refused
        bool config;
    };
    // The leading slash counts too: data_room - 1 letters make a path of exactly data_room
    // characters, and data_room letters make one too many.
    const Case cases[] = {
        {"absolute data folder that fits", "-d", "/" + std::string(data_room - 1, 'd'), "/" + std::string(data_room - 1, 'd'), false},
        {"absolute data folder one byte too long", "--data", "/" + std::string(data_room, 'd'), "", false},
        {"relative data folder that fits", "-d", std::string(relative_room, 'r'),
         std::string(cwd) + "/" + std::string(relative_room, 'r'), false},
        {"relative data folder one byte too long", "-d", std::string(relative_room + 1, 'r'), "", false},
        {"settings file that fits", "-c", "/" + std::string(config_room - 1, 'c'), "/" + std::string(config_room - 1, 'c'), true},
        {"settings file one byte too long", "--config", "/" + std::string(config_room, 'c'), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = parse((c.option + " " + c.path).c_str());
        if (c.taken.empty()) {
            EXPECT_EQ(p.result, kUsageExit);
            // Only the words common to the data folder's and the settings file's messages are
            // looked for, so one check serves both.
            EXPECT_NE(p.error.find("path too long"), std::string::npos) << p.error;
        } else {
            ASSERT_EQ(p.result, 0) << p.error;
            EXPECT_EQ(std::string(c.config ? p.options.config : p.options.data), c.taken);
        }
    }
}

TEST(Options, RefusedLines) {
    const std::string long_dir(300, 'x');
    struct Case {
        std::string line;
        const char* error;
    };
    // Short flags can't be joined, an empty quoted value counts as missing, and a port with a sign
    // is refused even when its number is in range. After "--" even "-h" is a plain argument, which
    // is refused like any other.
    const Case cases[] = {
        {"-x", "unknown option '-x'"},
        {"-hV", "unknown option '-hV'"},
        {"--version=2", "option '--version' takes no value"},
        {"--port", "option '--port' needs a value"},
        {"-d \"\"", "option '-d' needs a value"},
        {"-p 0", "invalid port '0' (a number from 1 to 65535)"},
        {"-p 123456", "invalid port '123456' (a number from 1 to 65535)"},
        {"-p +80", "invalid port '+80' (a number from 1 to 65535)"},
        {"start", "unexpected argument 'start'"},
        {"-", "unexpected argument '-'"},
        {"-- -h", "unexpected argument '-h'"},
        {"-d /" + long_dir, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = parse(c.line.c_str());
        EXPECT_EQ(p.result, kUsageExit);
        // A null error marks the row whose message is checked only by its beginning.
        if (c.error != nullptr) EXPECT_EQ(p.error, c.error);
        else EXPECT_EQ(p.error.rfind("data folder path too long", 0), 0u) << p.error;
    }
}

}  // namespace
