/*
 * Builds and queries the vocabulary trie. insert_token walks or creates one child per scalar value
 * and stores the token's text, id and log probability on the last node; exact_metadata walks the
 * same keys, using raw bytes for ASCII text. The two prefix searches wrap the header's
 * for_each_prefix templates and copy each match into a PrefixMatch. Nodes are freed by an explicit
 * work list, not by recursion.
 */
#include "trie.hpp"

#include <cmath>
#include <cstring>

#include "utf8.hpp"

namespace quillstem {

namespace {
constexpr std::size_t kReservedCacheEntries = 14336;  // 16,384 slots at 0.875 load
}  // namespace

TrieNode::~TrieNode() {
    // Leaves, the most common nodes, skip the work list.
    if (children.empty()) return;
    std::vector<std::unique_ptr<TrieNode>> pending;
    auto adopt = [&](TrieNode& n) {
        for (auto& entry : n.children) pending.push_back(std::move(entry.second));
        n.children.clear();
    };
    adopt(*this);
    // Each popped node gives its children to `pending` before it is freed, so no destructor call
    // goes deeper than one level.
    while (!pending.empty()) {
        std::unique_ptr<TrieNode> n = std::move(pending.back());
        pending.pop_back();
        adopt(*n);
    }  // each node is freed here with no children left
}

// The default cache is created empty, with no reserved entries.
FastPrefixTrie::FastPrefixTrie() : seg_cache_(std::make_shared<SegCache>()) {}

FastPrefixTrie FastPrefixTrie::make(std::optional<std::size_t> max_subword_len) {
    FastPrefixTrie t;
    t.max_subword_len_ = max_subword_len;
    t.seg_cache_ = std::make_shared<SegCache>(kReservedCacheEntries);
    return t;
}

Status FastPrefixTrie::insert_token(std::string_view token, std::optional<std::uint32_t> token_id,
                                    double log_p) {
    // An empty token would mark the root itself terminal.
    if (token.empty()) return fail("token must not be empty");
    if (!std::isfinite(log_p)) return fail("log_p must be finite");
    TrieNode* node = &root_;
    std::size_t pos = 0;
    while (pos < token.size()) {
        char32_t c = decode_at(token, pos);
        // operator[] creates an empty slot for a new character; inserting a token a second time
        // reuses its path and replaces its id and log_p below.
        auto& slot = node->children[c];
        if (!slot) slot = std::make_unique<TrieNode>();
        node = slot.get();
    }
    node->is_terminal = true;
    node->token = std::string(token);
    node->token_id = token_id;
    node->log_p = log_p;
    return {};
}

std::optional<TokenMetadata> FastPrefixTrie::exact_metadata(std::string_view text) const {
    const TrieNode* node = &root_;
    // ASCII bytes equal their scalar values, so each byte is the key directly.
    if (is_ascii(text)) {
        for (unsigned char c : text) {
            node = node->child(c);
            if (node == nullptr) return std::nullopt;
        }
    } else {
        std::size_t pos = 0;
        while (pos < text.size()) {
            node = node->child(decode_at(text, pos));
            if (node == nullptr) return std::nullopt;
        }
    }
    // Text that is only a prefix of a token reaches a node that is not terminal.
    if (!node->is_terminal) return std::nullopt;
    return TokenMetadata{node->token_id, node->log_p};
}

std::vector<PrefixMatch> FastPrefixTrie::common_prefix_search_ascii(std::string_view text,
                                                                    std::size_t start) const {
    std::vector<PrefixMatch> out;
    out.reserve(8);
    for_each_prefix_ascii(text, start, [&](const TrieNode& n, std::size_t len) {
        // The template calls f only for terminal nodes with a token set, so dereferencing is
        // guarded.
        out.push_back(PrefixMatch{*n.token, n.token_id, n.log_p, len});
    });
    return out;
}

std::vector<PrefixMatch> FastPrefixTrie::common_prefix_search_chars(std::u32string_view chars,
                                                                    std::size_t start) const {
    std::vector<PrefixMatch> out;
    out.reserve(8);
    for_each_prefix_chars(chars, start, [&](const TrieNode& n, std::size_t len) {
        out.push_back(PrefixMatch{*n.token, n.token_id, n.log_p, len});
    });
    return out;
}

}  // namespace quillstem
