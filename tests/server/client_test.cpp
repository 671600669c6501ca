// Tests of the client records and their list.
#include <cstring>

#include "base/base.h"
#include "base/helpers.h"
#include "server_support.h"

using server_test::NetFixture;
using server_test::read_file;

namespace {

// Each test begins with the listener's record as the only one in the list. connections() depends
// on that, because it follows client_list->next without testing the head for null.
class ClientTable : public NetFixture {
protected:
    // Makes a record for a fresh socket of the layer.
    client* make(int flag = 0) {
        win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
        EXPECT_NE(s, win::INVALID_SOCKET);
        return add_client(net_window, s, flag);
    }
    // The records after the listener's, in list order.
    static std::vector<client*> connections() {
        std::vector<client*> out;
        for (client* c = client_list->next; c != nullptr; c = c->next) out.push_back(c);
        return out;
    }
};

TEST_F(ClientTable, ListenerIsTheHeadAndRecordsAreAppendedInOrder) {
    // With flag 0, add_client starts a record with busy 1 and conn_state -1, and the listener's
    // record is no exception. Both values are checked again below for an ordinary connection.
    client* head = client_list;
    EXPECT_EQ(head->sock, listen_sock);
    EXPECT_EQ(head->prev, nullptr);
    EXPECT_EQ(head->busy, 1);
    EXPECT_EQ(head->conn_state, -1);

    client* a = make();
    client* b = make();
    client* c = make();
    // This has to be an assertion and not an expectation, since the lines after it read through
    // all three pointers.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(connections(), (std::vector<client*>{a, b, c}));
    EXPECT_EQ(a->prev, head);
    EXPECT_EQ(c->prev, b);
    EXPECT_EQ(c->next, nullptr);

    EXPECT_EQ(b->conn_state, -1);
    EXPECT_EQ(b->busy, 1);
    EXPECT_EQ(b->window, net_window);
    // The section name is the socket number in decimal. CloseDeletesTheSocketsSection relies on
    // this name to find what a close must remove from the configuration file.
    EXPECT_EQ(std::string(b->ini_section), std::to_string(b->sock));
    EXPECT_EQ(b->file, nullptr);
    EXPECT_NE(b->last_active, 0u);
}

// Two unlink cases are covered. Closing b has a neighbour on both sides to join, while closing c
// must clear a->next, or a later walk or append would go through a record that has left the list.
TEST_F(ClientTable, CloseJoinsNeighboursAndLeavesTheLastOneEnded) {
    client* a = make();
    client* b = make();
    client* c = make();
    EXPECT_EQ(close_socket(b), 0);
    EXPECT_EQ(connections(), (std::vector<client*>{a, c}));
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->prev, a);

    EXPECT_EQ(close_socket(c), 0);
    EXPECT_EQ(connections(), (std::vector<client*>{a}));
    EXPECT_EQ(a->next, nullptr);

    // A null record is refused with 1, where a completed close returns 0.
    EXPECT_EQ(close_socket(nullptr), 1);
}

// A record made after another connection's ended holds nothing of it: every
// byte is what a new record holds, whatever the last one left behind, and
// the buffers come afresh when the new connection first needs them.
TEST_F(ClientTable, ARecordStartsWithNothingOfTheLastConnection) {
    client* old = make(0);
    ASSERT_NE(old, nullptr);
    win::SOCKET sock = old->sock;
    ASSERT_TRUE(ensure_rx_buf(old) && ensure_tx_buf(old));
    std::strcpy(old->rx_buf, "half a line");
    old->rx_len = 11;
    std::memset(old->tx_buf, 'x', kTxBufSize);
    old->tx_len = 300;
    std::strcpy(old->peer_name, "192.0.2.7");
    std::strcpy(old->peer_ip, "192.0.2.7");
    std::strcpy(old->text->request, "old selector");
    std::strcpy(old->text->selector, "old selector");
    std::strcpy(old->text->answer_path, "old path");
    std::strcpy(old->text->send_name, "old path");
    std::strcpy(old->proxy_name, "192.0.2.1");
    old->conn_state = 0;
    old->close_wanted = old->request_ready = old->request_taken = old->sending = old->text_file = 1;
    old->errcount = 3;
    old->bytes_sent = 12345;
    old->write_ready = 2;
    old->file_read = 99;
    old->file_way = 1;
    old->file_offset = old->file_end = 4096;
    old->proxy_state = old->proxied = 1;
    old->proxy_len = 20;
    old->peer_gone = old->announce_pending = 1;
    old->client_port = 4242;
    close_socket(old);

    // The same socket number again, as the next accept would give it.
    win::SOCKET again = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    ASSERT_EQ(again, sock);
    client* c = add_client(net_window, again, 0);
    ASSERT_NE(c, nullptr);

    // What add_client sets; everything else is zero.
    client expected;
    std::memset(&expected, 0, sizeof expected);
    expected.window = net_window;
    expected.sock = again;
    expected.mem_handle = c->mem_handle;
    std::snprintf(expected.ini_section, sizeof expected.ini_section, "%d", static_cast<int>(again));
    expected.conn_state = -1;
    expected.busy = 1;
    expected.last_active = c->last_active;
    expected.accepted_at = c->accepted_at;
    expected.prev = c->prev;
    EXPECT_EQ(std::memcmp(c, &expected, sizeof expected), 0);
    EXPECT_EQ(c->text, nullptr);
    EXPECT_EQ(c->rx_buf, nullptr);
    EXPECT_EQ(c->tx_buf, nullptr);
    EXPECT_STREQ(selector_of(c), "");
    EXPECT_STREQ(answer_path_of(c), "");
    // The texts come empty, though their memory may be the last record's.
    ASSERT_TRUE(ensure_rx_buf(c));
    EXPECT_EQ(c->rx_buf, c->text->rx);
    EXPECT_STREQ(c->rx_buf, "");
    EXPECT_EQ(c->rx_len, 0);
    for (const char* field : {c->text->request, c->text->selector, c->text->answer_path, c->text->send_name})
        EXPECT_STREQ(field, "");
}

TEST(ClientState, TheFlagsGiveOneState) {
    // Each row a set of the flags a record can hold at once; a flag that
    // comes later in a record's life wins over the earlier ones, and the
    // listener and closing win over all.
    static const struct {
        const char* label;
        int listener, closing, conn_state, request_taken, request_ready, sending;
        client_phase state;
    } kCases[] = {
        {"listening socket (never connected)", 1, 0, -1, 0, 0, 0, client_phase::listening},
        {"accept set-up", 0, 0, -1, 0, 0, 0, client_phase::accepting},
        {"accept set-up, a write came", 0, 0, -2, 0, 0, 0, client_phase::accepting},
        {"connected", 0, 0, 0, 0, 0, 0, client_phase::reading},
        {"line taken", 0, 0, 0, 1, 1, 0, client_phase::processing},
        {"answer open", 0, 0, 0, 1, 0, 1, client_phase::sending},
        {"answer sent", 0, 0, 0, 1, 0, 0, client_phase::answered},
        {"closing while reading", 0, 1, 0, 0, 0, 0, client_phase::closing},
        {"closing while sending", 0, 1, 0, 1, 0, 1, client_phase::closing},
        {"closing during accept set-up", 0, 1, -1, 0, 0, 0, client_phase::closing},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.label);
        client c{};
        c.listener = static_cast<std::uint16_t>(k.listener);
        c.closing = static_cast<std::uint16_t>(k.closing);
        c.conn_state = static_cast<std::int16_t>(k.conn_state);
        c.request_taken = static_cast<std::uint16_t>(k.request_taken);
        c.request_ready = static_cast<std::uint16_t>(k.request_ready);
        c.sending = static_cast<std::uint16_t>(k.sending);
        EXPECT_EQ(static_cast<int>(client_state(c)), static_cast<int>(k.state));
        // The other flags leave the state alone.
        c.busy = 3;
        c.close_wanted = 1;
        c.in_send = 1;
        c.write_ready = 2;
        EXPECT_EQ(static_cast<int>(client_state(c)), static_cast<int>(k.state));
    }
}

TEST_F(ClientTable, GetClientFindsAndStamps) {
    client* a = make();
    // The clock is moved by hand so that the new stamp must differ from the one given when the
    // record was made. Without the step both could be equal and the last check would prove
    // nothing.
    win::testing::advance_clock(1000);
    win::DWORD before = a->last_active;
    EXPECT_EQ(get_client(a->sock), a);
    EXPECT_EQ(a->last_active, win::GetTickCount());
    EXPECT_NE(a->last_active, before);

    win::DWORD head_before = client_list->last_active;
    win::testing::advance_clock(5);
    EXPECT_EQ(get_client(listen_sock), client_list);
    EXPECT_NE(client_list->last_active, head_before);

    // The record was last stamped before the clock moved on by 5, so a failed lookup that stamped
    // it by mistake would change this value.
    win::DWORD stamp = a->last_active;
    EXPECT_EQ(get_client(60000), nullptr);
    EXPECT_EQ(a->last_active, stamp);
}

TEST_F(ClientTable, ExhaustedMemoryLeavesTheListUnchanged) {
    client* a = make();
    win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    win::testing::capture_debug_output(true);
    // Taking the output also empties the buffer, so what is read after the call comes from that
    // call alone.
    win::testing::take_debug_output();
    win::testing::fail_global_alloc(1);
    EXPECT_EQ(add_client(net_window, s, 1), nullptr);
    std::string out = win::testing::take_debug_output();
    win::testing::capture_debug_output(false);
    // A null result is traced as a plain 0, not as an eight-digit address.
    EXPECT_NE(out.find("-add: 0\n"), std::string::npos);
    EXPECT_EQ(connections(), (std::vector<client*>{a}));
    EXPECT_EQ(a->next, nullptr);
    // No record took over this socket, so no close_socket call will end it and the test must do so
    // itself.
    win::closesocket(s);
}

TEST_F(ClientTable, TracesOfTheOperations) {
    win::testing::capture_debug_output(true);
    win::testing::take_debug_output();
    client* a = make();
    char address[32];
    // This is the form the traces use for a record: upper-case hexadecimal, padded with zeros to
    // at least eight digits. It is built once here, while the record is certain to exist, and is
    // still needed for the trace of its close.
    std::snprintf(address, sizeof address, "%08lX",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(a)));
    std::string s = std::to_string(a->sock);
    std::string out = win::testing::take_debug_output();
    EXPECT_EQ(out, "+add: " + s + "\n-add: " + address + "\n");

    get_client(a->sock);
    EXPECT_EQ(win::testing::take_debug_output(), "+get: " + s + "\n-get: " + address + "\n");
    get_client(60001);
    EXPECT_EQ(win::testing::take_debug_output(), "+get: 60001\n-get: 0\n");

    // if_close needs both conditions: close_wanted set and busy at 0. Here only the first holds,
    // so the trace has no close lines and the record stays. Once busy drops to 0 the same call
    // goes through to the close.
    a->close_wanted = 1;  // busy is still 1: not closed
    if_close(a);
    EXPECT_EQ(win::testing::take_debug_output(),
              std::string("+if-close: ") + address + "\n-if-close: 0\n");
    a->busy = 0;
    if_close(a);
    out = win::testing::take_debug_output();
    // The close writes its trace inside that of if_close, so its lines are searched for in the
    // output instead of comparing the whole text.
    EXPECT_NE(out.find(std::string("+close: ") + address + "\n"), std::string::npos);
    EXPECT_NE(out.find("-close: 0\n"), std::string::npos);
    EXPECT_EQ(client_list->next, nullptr);
    win::testing::capture_debug_output(false);
}

TEST_F(ClientTable, CloseDeletesTheSocketsSection) {
    client* a = make();
    client* b = make();
    std::string sa = a->ini_section;
    std::string sb = b->ini_section;
    // Both records get a section so that the test can tell a removal of one section from a loss of
    // the whole file. The port entry checked at the end must survive for the same reason.
    win::WritePrivateProfileString(sa.c_str(), "k", "v", ini_path);
    win::WritePrivateProfileString(sb.c_str(), "k", "v", ini_path);
    close_socket(a);
    std::string ini = read_file(tree / "vardeln.ini");
    EXPECT_EQ(ini.find("[" + sa + "]"), std::string::npos);
    EXPECT_NE(ini.find("[" + sb + "]"), std::string::npos);
    EXPECT_NE(ini.find("port=0"), std::string::npos);
}

TEST_F(ClientTable, OnlyItsOwnTemporaryAnswerIsDeleted) {
    std::string temp = tree.file("gop1A2B.tmp", "menu");
    std::string plain = tree.file("answer.tmp", "keep");
    std::string not_tmp = tree.file("report.txt", "keep");
    tree.dir("dir.tmp");

    static const struct {
        const char* name;
        int temp_answer;
        bool deleted;
    } kCases[] = {
        {"gop1A2B.tmp", 1, true},   // made for this request
        {"answer.tmp", 0, false},   // a file of the site that happens to end in .tmp
        {"report.txt", 1, false},   // flagged, but no temporary file name
        {"dir.tmp", 1, false},      // not a plain file
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        client* c = make();
        ASSERT_TRUE(ensure_rx_buf(c));
        std::snprintf(c->text->answer_path, sizeof c->text->answer_path, "%s", (tree / k.name).c_str());
        c->temp_answer = static_cast<std::uint16_t>(k.temp_answer);
        c->file = std::fopen(c->text->answer_path, "rb");
        close_socket(c);
        EXPECT_EQ(!std::filesystem::exists(tree / k.name), k.deleted);
    }
}

TEST_F(ClientTable, TemporaryAnswersOfOpenConnectionsGoAtProgramEnd) {
    std::string temp = tree.file("gop3C4D.tmp", "program output");
    std::string site = tree.file("site.tmp", "keep");

    client* answered = make();
    ASSERT_TRUE(ensure_rx_buf(answered));
    std::snprintf(answered->text->answer_path, sizeof answered->text->answer_path, "%s", temp.c_str());
    answered->temp_answer = 1;
    answered->file = std::fopen(temp.c_str(), "rb");
    client* other = make();
    ASSERT_TRUE(ensure_rx_buf(other));
    std::snprintf(other->text->answer_path, sizeof other->text->answer_path, "%s", site.c_str());

    remove_open_temp_files();
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_TRUE(std::filesystem::exists(site));
    EXPECT_EQ(answered->file, nullptr);
    // The records themselves stay in the list.
    EXPECT_EQ(connections(), (std::vector<client*>{answered, other}));
    close_socket(answered);
    close_socket(other);
}

TEST_F(ClientTable, ConnectionsWhoseClientHasGoneDoNotCountForTheirAddress) {
    // Four records of one address and one of another; of the first four,
    // one's client has closed and one is being closed.
    std::vector<client*> records;
    for (const char* address : {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"}) {
        client* c = make();
        ASSERT_NE(c, nullptr);
        std::strcpy(c->peer_name, address);
        std::strcpy(c->peer_ip, address);
        records.push_back(c);
    }
    EXPECT_EQ(connections_from("10.0.0.1"), 4);
    records[1]->close_wanted = 1;
    records[2]->closing = 1;
    EXPECT_EQ(connections_from("10.0.0.1"), 2);
    EXPECT_EQ(connections_from("10.0.0.2"), 1);
    records[2]->closing = 0;
    for (client* c : records) close_socket(c);
    EXPECT_EQ(connections_from("10.0.0.1"), 0);
}

}  // namespace
