// What the layer keeps of a directory (its sorted entries, an index of its
// names) under the directory's stamp: handed out only while the directory
// is in exactly that state, kept only once its last change lies the settle
// time in the past (content_cache.h), and bounded in directories and in
// items of all of them together; the one used longest ago goes first.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <list>
#include <utility>

#include "files/content_cache.h"
#include "files/file_stamp.h"

namespace plat::files {

template <typename Value>
class KeptByStamp {
public:
    KeptByStamp(std::size_t max_dirs, std::size_t max_items) : max_dirs_(max_dirs), max_items_(max_items) {}

    // The value kept under exactly st, now the most recently used; null when
    // none is (one kept under an older stamp of the same directory goes).
    const Value* find(const struct stat& st) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->stamp.dev != st.st_dev || it->stamp.ino != st.st_ino) continue;
            if (!it->stamp.matches(st)) {
                items_ -= it->items;
                kept_.erase(it);
                return nullptr;
            }
            kept_.splice(kept_.begin(), kept_, it);
            return &kept_.front().value;
        }
        return nullptr;
    }

    // Keeps a value of `items` items read under st, when the directory has
    // settled and the value fits at all.
    void keep(const struct stat& st, Value value, std::size_t items) {
        if (items > max_items_ || !settled_long_enough(st)) return;
        while (!kept_.empty() && (kept_.size() >= max_dirs_ || items_ + items > max_items_)) {
            items_ -= kept_.back().items;
            kept_.pop_back();
        }
        kept_.push_front(Entry{FileStamp::of(st), std::move(value), items});
        items_ += items;
    }

private:
    struct Entry {
        FileStamp stamp;
        Value value;
        std::size_t items;
    };
    std::list<Entry> kept_;  // most recently used first
    std::size_t items_ = 0;
    std::size_t max_dirs_;
    std::size_t max_items_;
};

}  // namespace plat::files
