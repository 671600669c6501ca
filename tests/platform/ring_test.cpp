// The ring that holds the message queue, held to a std::deque that does
// the same operations.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/ring.h"

namespace {

// One step of a case: b = push_back, f = push_front, e = erase at the
// position, o = erase the odd values.
struct Step {
    char op;
    int value;
};

struct Case {
    const char* name;
    std::size_t room;
    std::vector<Step> steps;
};

// Runs the steps on both and compares them after every step.
void run(const Case& c) {
    SCOPED_TRACE(c.name);
    plat::Ring<int> ring(c.room);
    std::deque<int> model;
    int n = 0;
    for (const Step& s : c.steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        switch (s.op) {
        case 'b':
            ring.push_back(s.value);
            model.push_back(s.value);
            break;
        case 'f':
            ring.push_front(s.value);
            model.push_front(s.value);
            break;
        case 'e':
            ring.erase(static_cast<std::size_t>(s.value));
            model.erase(model.begin() + s.value);
            break;
        case 'o':
            ring.erase_if([](int v) { return v % 2 != 0; });
            std::erase_if(model, [](int v) { return v % 2 != 0; });
            break;
        }
        ASSERT_EQ(ring.size(), model.size());
        EXPECT_EQ(ring.empty(), model.empty());
        for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(ring[i], model[i]) << "at " << i;
    }
}

// A sequence that pushes `count` values at the back, starting at `first`.
std::vector<Step> backs(int first, int count) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) steps.push_back({'b', first + i});
    return steps;
}

std::vector<Step> join(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Ring, HoldsWhatADequeHolds) {
    const Case cases[] = {
        {"back and front without room", 0, {{'b', 1}, {'f', 2}, {'b', 3}, {'f', 4}}},
        {"the oldest taken as a queue is", 4, {{'b', 1}, {'b', 2}, {'e', 0}, {'b', 3}, {'e', 0}, {'e', 0}}},
        {"wraps around the end of its block", 4,
         {{'b', 1}, {'b', 2}, {'b', 3}, {'e', 0}, {'e', 0}, {'b', 4}, {'b', 5}, {'b', 6}}},
        {"grows while wrapped", 4,
         {{'b', 1}, {'b', 2}, {'b', 3}, {'b', 4}, {'e', 0}, {'e', 0}, {'b', 5}, {'b', 6}, {'b', 7}, {'f', 8}}},
        {"front into a wrapped block", 4, {{'b', 1}, {'e', 0}, {'f', 2}, {'f', 3}, {'f', 4}, {'f', 5}, {'b', 6}}},
        {"erase in the middle and last", 8, {{'b', 1}, {'b', 2}, {'b', 3}, {'b', 4}, {'e', 2}, {'e', 2}, {'e', 1}}},
        {"erase_if keeps the order", 4, join(backs(1, 9), {{'o', 0}, {'f', 11}, {'o', 0}})},
        {"erase_if of everything", 2, join(backs(1, 3), {{'e', 1}, {'o', 0}, {'o', 0}})},
        {"many through a small block", 2, join(join(backs(0, 40), {{'e', 0}, {'e', 5}, {'e', 30}}), backs(100, 40))},
    };
    for (const Case& c : cases) run(c);
}

TEST(Ring, KeepsItsRoomOnceGrown) {
    // Once it has held n values, holding n again moves nothing: the
    // addresses of the slots stay where they were.
    plat::Ring<int> ring(2);
    for (int i = 0; i < 100; ++i) ring.push_back(i);
    const int* slot = &ring[0];
    while (!ring.empty()) ring.erase(0);
    for (int i = 0; i < 100; ++i) ring.push_back(i);
    bool same_block = false;
    for (std::size_t i = 0; i < ring.size(); ++i) same_block = same_block || &ring[i] == slot;
    EXPECT_TRUE(same_block);
}

}  // namespace
