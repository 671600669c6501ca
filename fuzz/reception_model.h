// The documented request reception, written independently of the server's
// code, for the fuzz targets that compare net_recv with it: the pieces one
// read event's receives hand out go into a buffer of the newest 2048
// bytes, copied as text, until a line ends with CR LF (or LF CR, or with
// lf_ends a lone LF). A first byte 0x16 (a TLS handshake on a socket
// without TLS) ends the reading at once: that piece counts as taken in,
// nothing enters the buffer, and the connection is to be closed.
#pragma once

#include <deque>
#include <string>

namespace fuzz {

// The documented reception, written independently of the server's code.
struct ReceptionModel {
    std::string rx;  // the receive buffer's bytes (NULs included)
    std::string request;
    bool ready = false;
    bool lf_ends = false;  // a lone LF ends the line too (lf_ends_line)
    bool refused = false;  // the first byte was 0x16: closed, nothing kept

    // The buffer as the text that the line end is searched in.
    std::string text() const { return rx.substr(0, rx.find('\0')); }

    // Applies one net_recv call over the given pieces; returns the total.
    int receive(std::deque<std::string>& pieces, bool& closed) {
        int total = 0;
        for (;;) {
            if (closed || pieces.empty()) break;
            std::string piece = pieces.front();
            pieces.pop_front();
            if (piece.empty()) {
                closed = true;
                break;
            }
            total += static_cast<int>(piece.size());
            if (rx.empty() && static_cast<unsigned char>(piece[0]) == 0x16) {
                refused = true;
                break;
            }
            if (rx.size() + piece.size() > 2048) rx.erase(0, rx.size() + piece.size() - 2048);
            std::size_t nul = piece.find('\0');
            if (nul != std::string::npos) piece.replace(nul, std::string::npos, piece.size() - nul, '\0');
            rx += piece;
            std::string t = text();
            std::size_t end = t.find("\r\n");
            std::size_t end_length = 2;
            if (end == std::string::npos) end = t.find("\n\r");
            if (end == std::string::npos && lf_ends) {
                end = t.find('\n');
                end_length = 1;
            }
            if (end != std::string::npos) {
                request = rx.substr(0, end < 511 ? end : 511);
                rx.erase(0, end + end_length);
                ready = true;
                break;
            }
        }
        return total;
    }
};

}  // namespace fuzz
