#include "model/token_index.hpp"

#include <algorithm>

namespace quillstem {

void TokenIndex::finish() {
    // Stable: among entries with one id the last one stays last, and keeps the id.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::uint32_t, std::string>> unique;
    unique.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
        unique.push_back(std::move(entries_[i]));
    }
    entries_ = std::move(unique);
    entries_.shrink_to_fit();
    dense_.clear();
    sparse_ = false;
    if (entries_.empty()) return;
    // A table by id costs 4 bytes an id; stray large ids would make it huge,
    // so it is kept only while it stays within a few times the entry count.
    const std::uint64_t span = std::uint64_t{entries_.back().first} + 1;
    if (span > 4 * entries_.size() + 1024) {
        sparse_ = true;
        return;
    }
    dense_.assign(static_cast<std::size_t>(span), 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) dense_[entries_[i].first] = static_cast<std::uint32_t>(i + 1);
}

const std::string* TokenIndex::find_sparse(std::uint32_t id) const noexcept {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const auto& e, std::uint32_t v) { return e.first < v; });
    return it != entries_.end() && it->first == id ? &it->second : nullptr;
}

}  // namespace quillstem
