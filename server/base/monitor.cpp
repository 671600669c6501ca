// Monitor output and developer traces.
#include "base/monitor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/base.h"
#include "base/text_line.h"
#include "konsel.h"
#include "syslog.h"
#include "win/kernel.h"
#include "win/winsock.h"

using namespace win;

std::uint16_t debug_mask = DEBUG_MASK_NORMAL;
char trace_buffer[200];
monitor_sink_fn monitor_sink = nullptr;
std::string* monitor_capture = nullptr;

namespace {

// Size of one monitor line, as the console gets it.
constexpr std::size_t kLineSize = 300;

// The time stamp hours:minutes.seconds.hundredths of the time of day.
// The text is made again only when the hundredth changes, and the local
// time (localtime_r) only when the second does.
const char* stamp_text() {
    static time_t second = -1;
    static int hundredth = -1;
    static char text[16];
    static std::tm local{};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int h = static_cast<int>(now.tv_nsec / 10000000);
    if (now.tv_sec != second) {
        second = now.tv_sec;
        localtime_r(&now.tv_sec, &local);
        hundredth = -1;
    }
    if (h != hundredth) {
        hundredth = h;
        // "%02d:%02d.%02d.%02d": every field is below 100.
        const int fields[4] = {local.tm_hour, local.tm_min, local.tm_sec, h};
        static const char kMarks[4] = {':', '.', '.', '\0'};
        char* out = text;
        for (int i = 0; i < 4; ++i) {
            *out++ = static_cast<char>('0' + fields[i] / 10 % 10);
            *out++ = static_cast<char>('0' + fields[i] % 10);
            *out++ = kMarks[i];
        }
    }
    return text;
}

// Whether a character of a one-line text stands for itself.
bool plain_character(unsigned char c) { return (c >= 0x20 && c != 0x7F) || c == '\t'; }

// The end of the run of characters that stand for themselves at p, before
// end: eight bytes at a time while a word holds no code below 32 and no
// DEL, one at a time past a tab.
const unsigned char* end_of_plain(const unsigned char* p, const unsigned char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    for (;;) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            std::uint64_t del = w ^ (kOnes * 0x7F);
            if ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHighs) break;
            p += 8;
        }
        if (p == end || !plain_character(*p)) return p;
        ++p;
    }
}

// Copies a text that is to stay one line (it may hold a client's selector
// or a path made from one) and escapes what would break or steer it: CR as
// \r, LF as \n, the other codes below 32 but tab, and DEL, as \xNN; cut to
// fit, never inside an escape. So no client can start a line of its own in
// the monitor or the debugger output. A line feed that ends the program's
// own text stays a line feed (a monitor text that ends in one gives an
// empty line after it); a client's text never ends in one, since requests
// are trimmed first.
void one_line(char* out, std::size_t size, const char* text) {
    std::size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* const text_end = p + std::strlen(text);
    while (p != text_end) {
        // A run of characters that stand for themselves goes in one copy.
        const unsigned char* end = end_of_plain(p, text_end);
        if (end != p) {
            auto length = static_cast<std::size_t>(end - p);
            std::size_t room = size - 1 - n;
            if (length > room) {
                std::memcpy(out + n, p, room);
                n += room;
                break;
            }
            std::memcpy(out + n, p, length);
            n += length;
            p = end;
            continue;
        }
        char piece[8];
        if (*p == '\r') {
            std::strcpy(piece, "\\r");
        } else if (*p == '\n' && p[1] == 0) {
            std::strcpy(piece, "\n");
        } else if (*p == '\n') {
            std::strcpy(piece, "\\n");
        } else {
            static const char kHex[] = "0123456789ABCDEF";  // "\\x%02X"
            const char escape[] = {'\\', 'x', kHex[*p >> 4], kHex[*p & 15], '\0'};
            std::memcpy(piece, escape, sizeof escape);
        }
        std::size_t length = std::strlen(piece);
        if (n + length >= size) break;
        std::memcpy(out + n, piece, length);
        n += length;
        ++p;
    }
    out[n] = '\0';
}

// Hands a finished line, in a writable buffer of our own, to the monitor.
int print_line(char* line) {
    if (monitor_sink != nullptr) monitor_sink(line);
    if (monitor_capture != nullptr) monitor_capture->append(line);
    TTYprint(main_window, monitor_window, line);
    return 0;
}

}  // namespace

// Copies text into a writable line of our own and prints it in the monitor.
int monitor_write(const char* text) {
    text_line<kLineSize> line;
    line.add(text);
    return print_line(line.finish());
}

bool monitor_shows(unsigned level) {
    return (level & debug_mask) != 0 && (monitor_window != 0 || monitor_capture != nullptr);
}

// Prints one time-stamped line in the monitor when its level is shown.
// Every part is cut to the line, as the console takes it.
int monitor_print_for(const char* who, unsigned level, const char* text) {
    if (!monitor_shows(level)) return 0;

    char clean[kLineSize];
    one_line(clean, sizeof clean, text);
    text_line<kLineSize> line;
    if ((level & LEVEL_PLAIN) != 0) {
        line.add(clean);
        line.add("\n", 1);
    } else if (who == nullptr) {
        line.add(stamp_text());
        line.add(" system: ", 9);
        line.add(clean);
        line.add("\n", 1);
    } else {
        line.add(stamp_text());
        line.add(" ", 1);
        // Cut to its 80 bytes, like every part of the line.
        line.add(who, strnlen(who, kMonitorAddressSize - 1));
        line.add("\n            ", 13);
        line.add(clean);
        line.add("\n", 1);
    }
    return print_line(line.finish());
}

// Writes a tagged trace line to the debugger output; a tag that begins with
// a space puts the line on the monitor as well.
int trace(const char* tag, const char* format, ...) {
    // A line for the debugger output alone is not even formatted while
    // nobody reads that output: most traces of a request are of this kind.
    bool debugger = IsDebuggerPresent();
    bool monitor = tag[0] == ' ';
    if (!monitor && !debugger) return 0;

    if (debugger) {
        std::snprintf(trace_buffer, sizeof trace_buffer, "%s: ", tag);
        OutputDebugString(trace_buffer);
    }

    va_list args;
    va_start(args, format);
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        // One text, the form of most traces: copied as the format would.
        const char* text = va_arg(args, const char*);
        if (text == nullptr) text = "(null)";
        std::size_t n = strnlen(text, sizeof trace_buffer - 1);
        std::memcpy(trace_buffer, text, n);
        trace_buffer[n] = '\0';
    } else {
        std::vsnprintf(trace_buffer, sizeof trace_buffer, format, args);
    }
    va_end(args);
    if (debugger) {
        // A trace is one line, whatever text from outside it holds.
        char line[sizeof trace_buffer * 4];
        one_line(line, sizeof line, trace_buffer);
        OutputDebugString(line);
        OutputDebugString("\n");
    }

    if (monitor) {
        text_line<256> copy;
        copy.add(tag);
        copy.add(": ", 2);
        copy.add(trace_buffer);
        monitor_print(nullptr, LEVEL_SYSTEM, copy.finish());
    }
    return 0;
}

// Logs the last network error, except the codes that only mean "not now".
int report_net_error() {
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAENOTCONN || error == WSANO_DATA) return 0;
    SYSLOG("- vardeln.exe: net-error #%d\r\n", error);
    return 0;
}
