// Finding records by socket among many, after closes in any order and after
// the list was dropped whole: the same answers as a walk of the list.
#include "server_support.h"

#include <map>
#include <vector>

using server_test::NetFixture;

namespace {

class ClientLookup : public NetFixture {
protected:
    // Makes a record for a fresh socket of the layer.
    client* make() {
        win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
        EXPECT_NE(s, win::INVALID_SOCKET);
        return add_client(net_window, s, 0);
    }
    // What a walk of the list from its head finds for a socket.
    static client* walk(win::SOCKET s) {
        for (client* c = client_list; c != nullptr; c = c->next) {
            if (c->sock == s) return c;
        }
        return nullptr;
    }
    // The records after the listener's, in list order.
    static std::vector<client*> connections() {
        std::vector<client*> out;
        for (client* c = client_list->next; c != nullptr; c = c->next) out.push_back(c);
        return out;
    }
};

TEST_F(ClientLookup, AgreesWithTheListAfterClosesInAnyOrder) {
    std::vector<client*> made;
    std::vector<win::SOCKET> sockets;
    for (int i = 0; i < 60; ++i) {
        made.push_back(make());
        sockets.push_back(made.back()->sock);
    }
    // Close the last record, the first one and every third in between.
    std::vector<client*> kept;
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (i == 0 || i + 1 == made.size() || i % 3 == 1) {
            close_socket(made[i]);
        } else {
            kept.push_back(made[i]);
        }
    }
    EXPECT_EQ(connections(), kept);
    client* later = make();  // appended after the closed last one's place
    kept.push_back(later);
    EXPECT_EQ(connections(), kept);
    EXPECT_EQ(later->prev, kept[kept.size() - 2]);

    sockets.push_back(later->sock);
    sockets.push_back(listen_sock);
    sockets.push_back(60002);
    for (win::SOCKET s : sockets) {
        SCOPED_TRACE(s);
        EXPECT_EQ(get_client(s), walk(s));
    }
    EXPECT_EQ(get_client(listen_sock), client_list);
}

TEST_F(ClientLookup, ListDroppedWholeIsForgotten) {
    client* a = make();
    win::SOCKET sa = a->sock;
    // The list's owner drops it whole and frees the records itself, as the
    // program's end does; a new list begins with a new listener's record.
    client* old_head = client_list;
    client_list = nullptr;
    EXPECT_EQ(get_client(sa), nullptr);
    EXPECT_EQ(get_client(listen_sock), nullptr);

    client* head = add_client(net_window, listen_sock, 0);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(client_list, head);
    client* b = make();
    EXPECT_EQ(connections(), std::vector<client*>{b});
    EXPECT_EQ(get_client(listen_sock), head);
    EXPECT_EQ(get_client(b->sock), b);
    EXPECT_EQ(get_client(sa), nullptr);

    for (client* c : {a, old_head}) {
        if (c != old_head) win::closesocket(c->sock);
        win::GlobalUnlock(c->mem_handle);
        win::GlobalFree(c->mem_handle);
    }
}

}  // namespace
