// SYSLOG keeps its socket connected to the system log: records still reach
// a log whose socket was made again (its daemon restarted) or moved.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "scratch_dir.h"
#include "syslog.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScratchDir;

// Binds a datagram socket at path, standing for the system log.
int bind_log(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// The next record at fd, or an empty text when none waits.
std::string receive(int fd) {
    char buffer[2048];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(SyslogReconnect, RecordsReachARestartedOrMovedLog) {
    ScratchDir dir;
    std::string first = dir / "log";
    std::string second = dir / "other";
    ScopedEnv no_file("SYSLOG_FILE", nullptr);
    ScopedEnv to_first("SYSLOG_SOCKET", first.c_str());

    int log = bind_log(first);
    SYSLOG("before the restart\r\n");
    EXPECT_NE(receive(log).find("]: before the restart"), std::string::npos);

    // The daemon goes away and comes back under the same name.
    close(log);
    unlink(first.c_str());
    SYSLOG("while it is away\r\n");
    log = bind_log(first);
    SYSLOG("after the restart\r\n");
    std::string record = receive(log);
    EXPECT_NE(record.find("]: after the restart"), std::string::npos) << record;
    EXPECT_EQ(receive(log), "");  // the record of the gap was dropped, not kept back

    // Another path named by the environment is followed at once.
    int other = bind_log(second);
    {
        ScopedEnv to_second("SYSLOG_SOCKET", second.c_str());
        SYSLOG("to the other log\r\n");
    }
    EXPECT_NE(receive(other).find("]: to the other log"), std::string::npos);
    EXPECT_EQ(receive(log), "");
    close(other);
    close(log);
}

}  // namespace
