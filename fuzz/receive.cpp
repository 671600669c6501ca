// Fuzz target: request reception. The bytes a client sends arrive in read
// events, and each event's bytes in pieces as the host's recv hands them
// out; net_recv gathers them into the record's receive buffer, and
// has_line_end and take_line move the first line into the request.
//
// What this covers: the server's own net_recv, has_line_end and take_line,
// unchanged, on a client record in guarded memory. What it does not cover:
// the host's sockets. This program defines win::recv itself, which the
// server's units (linked statically here) call instead of the platform
// layer's, and which hands out exactly the pieces the input describes; so
// every split of the bytes, a piece of one byte, a NUL inside a piece and
// the peer's close between pieces are all reachable, and the outcome can
// be compared with a model of the documented behaviour after every event.
//
// Input: a first byte whose lowest bit switches lf_ends_line on, then a
// list of pieces. Each piece is a control byte, a length byte and
// then its bytes: the length byte (modulo 201) gives the piece's length (0
// is the peer's close), the control byte's lowest bit ends the read event
// after the piece.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fuzz_support.h"
#include "reception_model.h"
#include "net/client.h"
#include "net/net.h"
#include "win/winsock.h"

namespace {

// The pieces of the read event being served, and whether the peer closed.
struct FakePeer {
    std::deque<std::string> pieces;
    bool closed = false;
    int calls = 0;
};
FakePeer peer;

}  // namespace

namespace win {

// The host's receive, as the server sees it here: the next piece of the
// current read event, 0 once the peer has closed, and a would-block error
// when the event's pieces are used up.
int recv(SOCKET, char* buffer, int length, int) {
    ++peer.calls;
    if (peer.closed) return 0;
    if (peer.pieces.empty()) {
        return SOCKET_ERROR;
    }
    std::string piece = peer.pieces.front();
    if (piece.empty()) {
        peer.pieces.pop_front();
        peer.closed = true;
        return 0;
    }
    fuzz::require(length >= static_cast<int>(piece.size()), "net_recv asked for fewer bytes than a piece");
    peer.pieces.pop_front();
    std::memcpy(buffer, piece.data(), piece.size());
    return static_cast<int>(piece.size());
}

}  // namespace win

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    fuzz::Guarded memory(sizeof(client));
    auto* c = reinterpret_cast<client*>(memory.get());
    c->sock = 5;
    c->conn_state = 0;

    // Sentinels around the fields that reception writes, in the texts that
    // the first read event gives the record.
    fuzz::require(ensure_rx_buf(c), "no memory for the texts");
    std::memset(c->text->selector, 0x5A, sizeof c->text->selector);

    peer = FakePeer{};
    fuzz::ReceptionModel model;
    model.lf_ends = (in.byte() & 1) != 0;
    lf_ends_line = model.lf_ends ? 1 : 0;
    std::deque<std::string> model_pieces;
    bool model_closed = false;

    while (!in.empty() && !model.ready && !model_closed && !model.refused) {
        // One read event: pieces until one whose control byte ends it.
        std::vector<std::string> event;
        for (;;) {
            std::uint8_t control = in.byte();
            std::size_t length = in.byte() % 201u;
            event.push_back(in.take(length));
            if ((control & 1) != 0 || in.empty()) break;
        }
        peer.pieces.assign(event.begin(), event.end());
        model_pieces.assign(event.begin(), event.end());

        int taken = net_recv(c);
        int expected = model.receive(model_pieces, model_closed);

        fuzz::require(taken == expected, "bytes taken in differ from the model");
        fuzz::require(c->rx_len <= 2048, "receive buffer holds more than 2048 bytes");
        fuzz::require(c->rx_len == model.rx.size(), "receive buffer length differs from the model");
        fuzz::require(std::memcmp(c->rx_buf, model.rx.data(), model.rx.size()) == 0,
                      "receive buffer bytes differ from the model");
        fuzz::require(c->rx_buf[c->rx_len] == '\0', "receive buffer not terminated");
        fuzz::require((c->request_ready != 0) == model.ready, "request_ready differs from the model");
        if (model.ready) {
            fuzz::require(std::memchr(c->text->request, '\0', sizeof c->text->request) != nullptr, "request not terminated");
            fuzz::require(model.request == c->text->request, "request differs from the model");
        }
        // Once a line is taken the socket is no longer read.
        if (model.ready) fuzz::require(peer.pieces.size() == model_pieces.size(), "read past the line end");
        // A TLS handshake without TLS: closed at once, nothing more read.
        if (model.refused) {
            fuzz::require(c->close_wanted != 0, "a first byte 0x16 did not close the connection");
            fuzz::require(peer.pieces.size() == model_pieces.size(), "read past a first byte 0x16");
        }
    }
    for (unsigned char b : c->text->selector) fuzz::require(b == 0x5A, "reception wrote past the request");
    free_buffers(c);
    return 0;
}
