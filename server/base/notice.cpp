// Texts for the person who started the program, and the start-up findings.
#include "base/notice.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/monitor.h"
#include "syslog.h"

namespace {

// The texts that standard error gets when the program ends, in order.
std::vector<std::string>& kept_texts() {
    static std::vector<std::string> texts;
    return texts;
}

// Writes the kept texts; runs at exit, after the process entry has stopped
// the display.
void write_kept_texts() {
    for (const std::string& text : kept_texts()) std::fprintf(stderr, "vardeln: %s\n", text.c_str());
    std::fflush(stderr);
}

// Keeps one formatted text for the end.
void keep(const std::string& text) {
    static bool registered = false;
    for (const std::string& old : kept_texts())
        if (old == text) return;
    kept_texts().push_back(text);
    if (!registered) {
        registered = true;
        std::atexit(write_kept_texts);
    }
}

// Formats a text of at most a few lines' length.
std::string format_text(const char* format, va_list args) {
    char text[600];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

}  // namespace

void tell_at_exit(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    keep(text);
}

void tell_soon(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    if (isatty(2) == 1) {
        keep(text);
    } else {
        std::fprintf(stderr, "vardeln: %s\n", text.c_str());
        std::fflush(stderr);
    }
}

namespace {
bool findings_to_stderr = false;
int findings = 0;
}  // namespace

void report_findings_on_stderr(bool on) {
    findings_to_stderr = on;
    findings = 0;
}

int findings_reported() { return findings; }

void report_finding(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    ++findings;
    if (findings_to_stderr) {
        std::fprintf(stderr, "vardeln: %s\n", text.c_str());
        return;
    }
    std::string line = "warning: " + text;
    monitor_print(nullptr, LEVEL_SYSTEM, line.c_str());
    check_system_log(SYSLOG("vardeln.exe: %s\r\n", line.c_str()));
}

int check_system_log(int result) {
    static bool said = false;
    if (result == 0 || said) return result;
    said = true;
    const char* file = std::getenv("SYSLOG_FILE");
    std::string text;
    if (file != nullptr && file[0] != '\0') {
        text = std::string("the log file that SYSLOG_FILE names (") + file +
               ") can't be written; its records are lost";
    } else {
        text = "the system log can't be reached (no /dev/log); its records are lost: set "
               "SYSLOG_FILE to a file's path to keep them there";
    }
    monitor_print(nullptr, LEVEL_SYSTEM, ("warning: " + text).c_str());
    tell_soon("%s", text.c_str());
    return result;
}

char* shown_path(char* out, std::size_t size, const char* path) {
    std::snprintf(out, size, "%s", path);
    for (char* p = out; *p != '\0'; ++p)
        if (*p == '\\') *p = '/';
    return out;
}
