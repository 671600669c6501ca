// Scripts in the form other Gopher servers run them: the request reaches
// the script in its environment only (never in its arguments), its
// standard output is the answer and its standard error goes to the log.
// They run as program entries do, under "programs" and "program_timeout",
// and are ended when their client has gone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/monitor.h"
#include "base/version.h"
#include "gopher/bounded.h"
#include "gopher/program.h"
#include "gopher/site.h"
#include "gopher/target.h"
#include "gopher/temp_file.h"
#include "syslog.h"
#include "win/dosio.h"
#include "win/shell.h"

using namespace win;
using gopher_text::copy_fits;

namespace {

// How much of a script's standard error reaches the log, per request.
constexpr long kMaxLoggedError = 4096;
constexpr int kMaxLoggedLines = 20;

// The search path a script gets: the server's own, else the usual one.
std::string search_path() {
    const char* path = std::getenv("PATH");
    return path != nullptr && path[0] != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
}

// The script's environment: PATH and the request, nothing else of the
// server's.
std::vector<std::string> script_environment(const target* t, const std::string& script_name) {
    std::string selector = t->selector;
    std::size_t tab = selector.find('\t');
    if (tab != std::string::npos) selector.resize(tab);
    std::size_t question = selector.find('?');
    std::string query = question != std::string::npos ? selector.substr(question + 1) : std::string(t->words);

    std::vector<std::string> env;
    env.push_back("PATH=" + search_path());
    env.push_back("GATEWAY_INTERFACE=CGI/1.1");
    env.push_back("SERVER_PROTOCOL=RFC1436");
    env.push_back(std::string("SERVER_SOFTWARE=vardeln/") + kVersion);
    env.push_back("REQUEST_METHOD=GET");
    env.push_back(std::string("DOCUMENT_ROOT=") + data_dir);
    env.push_back(std::string("SERVER_NAME=") + host_name);
    env.push_back("SERVER_PORT=" + std::to_string(t->server_port != 0 ? t->server_port : server_port));
    env.push_back(std::string("REMOTE_ADDR=") + t->client_addr);
    env.push_back("REMOTE_PORT=" + std::to_string(t->client_port));
    env.push_back("SELECTOR=" + selector);
    env.push_back("SCRIPT_NAME=" + script_name);
    env.push_back("QUERY_STRING=" + query);
    env.push_back(std::string("SEARCHREQUEST=") + t->words);
    if (t->tls != 0) env.push_back("TLS=1");
    return env;
}

// Writes what a script wrote to its standard error into the system log,
// a line per record, bounded.
void log_errors(const char* script, const char* path) {
    std::FILE* f = dos_fopen(path, "rb");
    if (f == nullptr) return;
    char line[512];
    long left = kMaxLoggedError;
    int lines = 0;
    while (lines < kMaxLoggedLines && left > 0 && std::fgets(line, sizeof line, f) != nullptr) {
        std::size_t len = std::strlen(line);
        left -= static_cast<long>(len);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
        if (len == 0) continue;
        SYSLOG("vardeln: script %s: %s\r\n", script, line);
        ++lines;
    }
    std::fclose(f);
}

// The script's name as the client asked for it: the selector up to a TAB
// or a "?".
std::string script_name_of(const target* t) {
    std::string name = t->selector;
    std::size_t cut = name.find_first_of("\t?");
    if (cut != std::string::npos) name.resize(cut);
    return name;
}

// A new temporary file of the resolution, its name copied out.
bool temp_name(target* t, char* out, std::size_t size) {
    if (new_temp_file(t) != TempFile::made) return false;
    return copy_fits(out, size, t->temp_file);
}

}  // namespace

resolve_status run_script(target* t) {
    // t->command is the script's path in the request's folder; a query
    // after "?" is the script's, not part of its name.
    char path[sizeof t->command];
    copy_fits(path, sizeof path, t->command);
    char* question = std::strchr(path, '?');
    if (question != nullptr) *question = '\0';

    std::string script_name = script_name_of(t);

    char output[200];
    char errors[200];
    if (!temp_name(t, output, sizeof output) || !temp_name(t, errors, sizeof errors)) {
        trace(" run_script", "%s", "no temporary file");
        return resolve_status::no_resources;
    }
    if (programs_full()) return entry_status(program_status::too_many);

    std::vector<std::string> env = script_environment(t, script_name);
    std::vector<const char*> envp;
    for (const std::string& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);

    trace(" run_script", "%s", path);
    HINSTANCE instance = ShellExecuteInside(path, envp.data(), output, errors);
    if (instance < 32) {
        trace(" run_script", "start failed: %u", static_cast<unsigned>(instance));
        return entry_status(program_status::not_started);
    }
    copy_fits(t->script_output, sizeof t->script_output, output);
    copy_fits(t->script_errors, sizeof t->script_errors, errors);
    if (wait_for_program(t, instance) == program_status::running) return resolve_status::waiting;
    return end_script(t, program_status::ended);
}

resolve_status end_script(target* t, program_status ended) {
    std::string script_name = script_name_of(t);
    char output[200];
    copy_fits(output, sizeof output, t->script_output);
    t->script_output[0] = '\0';

    log_errors(script_name.c_str(), t->script_errors);
    dos_remove(t->script_errors);
    if (ended != program_status::ended) return entry_status(ended);
    // Nothing of the script's stays behind but its answer.
    t->program_started = 0;

    if (t->site_kind == site_dcgi) {
        std::FILE* in = dos_fopen(output, "rb");
        std::FILE* out = new_answer_file(t);
        if (in == nullptr || out == nullptr) {
            if (in != nullptr) std::fclose(in);
            if (out != nullptr) std::fclose(out);
            return resolve_status::no_resources;
        }
        return gophermap_answer(t, in, out, t->dir);
    }
    copy_fits(t->temp_file, sizeof t->temp_file, output);
    copy_fits(t->result_path, sizeof t->result_path, output);
    return resolve_status::ok;
}
