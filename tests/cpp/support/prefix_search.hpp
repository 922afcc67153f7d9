// Prefix searches that copy their answers, for tests: the tokens that begin
// at `start`, shortest first, limited by max_subword_len, read through the
// trie's zero-copy walks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/trie.hpp"

namespace quillstem::test {

inline auto collect_matches(std::vector<PrefixMatch>& out) {
    return [&out](const TrieToken& t, std::size_t len) {
        out.push_back(PrefixMatch{std::string(t.text), t.token_id, t.log_p, len});
    };
}

inline std::vector<PrefixMatch> common_prefix_search_ascii(const FastPrefixTrie& trie, std::string_view text,
                                                           std::size_t start) {
    std::vector<PrefixMatch> out;
    trie.for_each_prefix_ascii(text, start, collect_matches(out));
    return out;
}

inline std::vector<PrefixMatch> common_prefix_search_chars(const FastPrefixTrie& trie, std::u32string_view chars,
                                                           std::size_t start) {
    std::vector<PrefixMatch> out;
    trie.for_each_prefix_chars(chars, start, collect_matches(out));
    return out;
}

}  // namespace quillstem::test
