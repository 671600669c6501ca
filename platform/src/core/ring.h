// A double-ended queue in one block that only grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace plat {

// Holds elements oldest first in one block of slots, used as a ring. Its
// room only grows: once it has held n elements, holding n again asks for no
// memory. The message queue is one, since a queue that allocates as it is
// used loses events when memory runs out, and with them the connections
// whose end would give memory back.
template <typename T>
class Ring {
public:
    // Makes an empty ring with room for this many elements (none asked for
    // when 0).
    explicit Ring(std::size_t room = 0) { slots_.resize(room); }

    // Number of elements held.
    std::size_t size() const { return count_; }

    // Whether no element is held.
    bool empty() const { return count_ == 0; }

    // The element at a position, 0 being the oldest.
    T& operator[](std::size_t i) { return slots_[slot(i)]; }
    const T& operator[](std::size_t i) const { return slots_[slot(i)]; }

    // Adds an element after the newest; throws std::bad_alloc, changing
    // nothing, when the ring is full and no memory is left to grow.
    void push_back(const T& value) {
        make_room();
        slots_[slot(count_)] = value;
        ++count_;
    }

    // Adds an element before the oldest; throws as push_back does.
    void push_front(const T& value) {
        make_room();
        head_ = (head_ + slots_.size() - 1) % slots_.size();
        slots_[head_] = value;
        ++count_;
    }

    // Removes the element at a position; those after it move up.
    void erase(std::size_t i) {
        if (i == 0) {
            head_ = (head_ + 1) % slots_.size();
        } else {
            for (std::size_t j = i; j + 1 < count_; ++j) (*this)[j] = (*this)[j + 1];
        }
        --count_;
    }

    // Removes every element the predicate holds for; the others keep their order.
    template <typename Predicate>
    void erase_if(Predicate drops) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            if (drops((*this)[i])) continue;
            if (kept != i) (*this)[kept] = (*this)[i];
            ++kept;
        }
        count_ = kept;
    }

private:
    std::size_t slot(std::size_t i) const { return (head_ + i) % slots_.size(); }

    // Doubles the room when every slot is used; the elements move to the
    // new block in order.
    void make_room() {
        if (count_ < slots_.size()) return;
        std::vector<T> bigger(std::max<std::size_t>(16, slots_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = (*this)[i];
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace plat
