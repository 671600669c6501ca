// The check of a configuration (--check): everything a start reads, read
// as a start reads it, with every finding on standard error; nothing is
// bound, listened on or written.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/app.h"
#include "base/base.h"
#include "base/config.h"
#include "base/helpers.h"
#include "base/notice.h"
#include "app/options.h"
#include "net/net.h"
#include "net/secure.h"
#include "win/winsock.h"

using namespace win;

namespace {

// Whether the server could write its state (host=, the connections'
// sections) into a file: the file when it exists, else its folder.
bool writable(const char* path) {
    std::string host = path;
    for (char& c : host)
        if (c == '\\') c = '/';
    if (access(host.c_str(), F_OK) == 0) return access(host.c_str(), W_OK) == 0;
    auto slash = host.rfind('/');
    std::string folder = slash == std::string::npos ? "." : host.substr(0, slash == 0 ? 1 : slash);
    return access(folder.c_str(), W_OK) == 0;
}

// Reads every key of the table as the start would; a value that the start
// only warns about is a finding here.
void check_keys() {
    for (int i = 0; i < config_key_count(); ++i) {
        const config_key& key = config_keys()[i];
        if (std::strcmp(key.section, "config") != 0) continue;
        switch (key.kind) {
        case config_kind::flag:
        case config_kind::number:
        case config_kind::seconds:
        case config_kind::port:
            config_number(key.name);
            break;
        case config_kind::text: {
            char value[1024];
            char why[200] = "";
            config_text(key.name, value, sizeof value);
            if (key.check != nullptr && !key.check(value, why, sizeof why))
                report_finding("%s=%s can't be used: %s; %s", key.name, value, why,
                               key.when == config_when::start ? "the server would not start"
                                                              : "the server would use its default");
            break;
        }
        default:
            break;
        }
    }
}

// Loads the TLS pair into a socket that is neither bound nor listening.
void check_tls() {
    WSADATA wsa{};
    if (WSAStartup(0x0101, &wsa) != 0) {
        report_finding("%s", "can't start the network to load the TLS pair");
        return;
    }
    SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe == INVALID_SOCKET) report_finding("%s", "can't make a socket to load the TLS pair");
    else if (start_tls(&probe, 1) != 0)
        report_finding("can't start TLS: %s; the server would not start", last_net_failure().text);
    if (probe != INVALID_SOCKET) closesocket(probe);
    WSACleanup();
}

}  // namespace

int check_configuration() {
    set_config_mode(config_mode::check);
    report_findings_on_stderr(true);

    int environment = check_environment();
    if (environment != 0 && findings_reported() == 0)
        report_finding("the data folder %s can't be opened", data_dir);
    check_keys();
    check_tls();
    if (home_dir[0] != '\0' && !writable(state_file())) {
        char shown[sizeof ini_path];
        report_finding("%s can't be written; the server keeps host= and its connections' records there",
                       shown_path(shown, sizeof shown, state_file()));
    }

    int found = findings_reported();
    report_findings_on_stderr(false);
    set_config_mode(config_mode::start);
    char shown[sizeof ini_path];
    shown_path(shown, sizeof shown, ini_path);
    if (found == 0) {
        std::fprintf(stderr, "vardeln: %s: no problem found\n", shown);
        return 0;
    }
    std::fprintf(stderr, "vardeln: %s: %d problem%s found\n", shown, found, found == 1 ? "" : "s");
    return 1;
}
