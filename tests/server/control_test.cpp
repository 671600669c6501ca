// Tests of the control socket's pieces that need no running server: the
// metrics key's forms, the control path's rules and the access-log line.
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/control.h"
#include "base/base.h"
#include "base/config.h"
#include "base/counters.h"
#include "net/client.h"
#include "net/reports.h"
#include "server_support.h"
#include "win/kernel.h"

namespace {

TEST(Control, MetricsKeyForms) {
    struct Case {
        const char* value;
        bool good;
    };
    // The port cases sit on both sides of the range: 1 and 65535 pass, 0 and 65536 do not. The
    // address must be numeric and present, and an IPv6 address needs its brackets, since its own
    // colons would otherwise run into the one before the port.
    const Case cases[] = {
        {"", true},  // none
        {"127.0.0.1:7171", true},
        {"[::1]:7171", true},
        {"0.0.0.0:1", true},
        {"127.0.0.1:65535", true},
        {"127.0.0.1", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:71x", false},
        {"::1:7171", false},  // IPv6 without brackets
        {"localhost:7171", false},
        {":7171", false},
    };
    for (const Case& c : cases) {
        char why[200] = "";
        EXPECT_EQ(check_metrics(c.value, why, sizeof why), c.good) << c.value;
        // A refusal has to quote the value it refuses, so that the operator can find it in the
        // settings.
        if (!c.good) {
            EXPECT_NE(std::strstr(why, c.value), nullptr) << why;
        }
    }
}

TEST(Control, AccessLineEscapesTheSelectorAndNamesTheProxy) {
    struct Case {
        const char* selector;
        const char* shown;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"docs/a b", "\"docs/a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\there", "\"tab\\x09here\""},
        {"cr\rlf\n", "\"cr\\x0dlf\\x0a\""},
        {"\x7f\x80\xe9\xff", "\"\\x7f\\x80\\xe9\\xff\""},
    };
    static client c;
    for (const Case& t : cases) {
        // The buffers go back before the memset, which would wipe the pointers to them and leak
        // the memory. On the first pass the static record is all zero and holds none.
        free_buffers(&c);
        std::memset(&c, 0, sizeof c);
        // After the memset c.text is null; this call has to succeed before the selector can be
        // written through it.
        ASSERT_TRUE(ensure_rx_buf(&c));
        std::snprintf(c.peer_name, sizeof c.peer_name, "%s", "192.0.2.7");
        std::snprintf(c.text->selector, sizeof c.text->selector, "%s", t.selector);
        c.outcome = OUTCOME_ANSWERED;
        c.kind = KIND_FILE;
        c.bytes_sent = 1358;
        c.accepted_ns = 1798934195123456789LL;
        std::string line;
        // The duration is given in nanoseconds and printed in whole milliseconds, so 3400000
        // appears as 3.
        format_access_line(&c, 3400000, &line);
        // Skips the bracketed time, which depends on the zone of the machine; the time has a test
        // of its own.
        std::string rest = line.substr(line.find("] ") + 2);
        EXPECT_EQ(rest, std::string(t.shown) + " file answered 1358 3 plain") << line;
        EXPECT_EQ(line.rfind("192.0.2.7 [", 0), 0u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // Through a proxy: the client the header named, and the proxy.
    c.proxied = 1;
    std::snprintf(c.proxy_name, sizeof c.proxy_name, "%s", "127.0.0.1");
    c.outcome = OUTCOME_TIMED_OUT;
    c.kind = KIND_NONE;
    std::string line;
    format_access_line(&c, 0, &line);
    EXPECT_NE(line.find("\"\" - timed-out 1358 0 plain via 127.0.0.1"), std::string::npos) << line;
    free_buffers(&c);
}

TEST(Control, AccessLineTimeIsIso8601WithTheZone) {
    const char* zone = std::getenv("TZ");
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    std::string kept = zone != nullptr ? zone : "";
    // POSIX counts zone offsets westward, so "CET-1" is one hour ahead of UTC. That moves 23:56:36
    // past midnight, and the expected text needs the next day as well as "+01:00".
    setenv("TZ", "CET-1", 1);
    tzset();
    static client c;
    // The zeroed record has no peer name, which the line shows as "-", and no text buffer, so
    // formatting has to cope with both.
    std::memset(&c, 0, sizeof c);
    c.outcome = OUTCOME_INVALID;
    c.accepted_ns = 1798934196123456789LL;  // 2027-01-02T23:56:36.123Z
    std::string line;
    format_access_line(&c, 0, &line);
    EXPECT_EQ(line.substr(0, line.find(']') + 1), "- [2027-01-03T00:56:36.123+01:00]");
    if (zone != nullptr) setenv("TZ", kept.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(Control, TheControlPathFollowsTheKeyAndTheRuntimeDirectory) {
    test_support::ScratchDir dir;
    std::string ini = dir.file("vardeln.ini", "");
    struct Case {
        const char* value;  // null: no key
        const char* runtime;
        bool on;
        std::string path;
    };
    std::string home = dir.path();
    // In order: the default lies in the home directory; the first entry of a colon-separated
    // runtime directory replaces that; a relative value is placed under home with its backslash
    // turned round; an absolute value beats the runtime directory; an empty value turns the socket
    // off.
    const Case cases[] = {
        {nullptr, nullptr, true, home + "/vardeln.sock"},
        {nullptr, "/run/vardeln:/run/other", true, "/run/vardeln/vardeln.sock"},
        {"ctl\\x.sock", nullptr, true, home + "/ctl/x.sock"},
        {"/srv/x.sock", "/run/vardeln", true, "/srv/x.sock"},
        {"", "/run/vardeln", false, ""},
    };
    char kept_home[sizeof home_dir];
    char kept_ini[sizeof ini_path];
    std::memcpy(kept_home, home_dir, sizeof kept_home);
    std::memcpy(kept_ini, ini_path, sizeof kept_ini);
    std::snprintf(home_dir, sizeof home_dir, "%s", home.c_str());
    std::snprintf(ini_path, sizeof ini_path, "%s", ini.c_str());
    for (const Case& t : cases) {
        SCOPED_TRACE(t.value != nullptr ? t.value : "(none)");
        // A null value removes the key, while "" writes it with nothing after the equals sign. The
        // first and last cases depend on that difference.
        win::WritePrivateProfileString("config", "control", t.value, ini_path);
        if (t.runtime != nullptr) setenv("RUNTIME_DIRECTORY", t.runtime, 1);
        else unsetenv("RUNTIME_DIRECTORY");
        char path[400] = "";
        EXPECT_EQ(control_socket_path(path, sizeof path), t.on);
        if (t.on) {
            EXPECT_EQ(std::string(path), t.path);
        }
    }
    unsetenv("RUNTIME_DIRECTORY");
    std::memcpy(home_dir, kept_home, sizeof kept_home);
    std::memcpy(ini_path, kept_ini, sizeof kept_ini);
}

}  // namespace
