/*
 * Implements the vocabulary prefix trie. Inserting a token walks it character by character and
 * numbers new nodes as it goes: root ASCII edges go in a direct table, and all other edges go in a
 * linear-probing hash table that grows so at most half its slots are used. Token records go in a
 * vector and their texts in an append-only arena. Every vocabulary change drops the compact
 * walking form and notifies the attached cache. Walks over the edge table are counted; once about
 * one per node has run, the thread that wins a try-lock builds the walking form and publishes it
 * atomically. The cache is attached lazily by compare-exchange, and the trie owns and frees both
 * objects.
 */
#include "model/trie.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "model/byte_token.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {
constexpr std::size_t kReservedCacheEntries = 12288;  // 16,384 slots at the table's 3/4 load
constexpr std::size_t kArenaChunk = 64 * 1024;
constexpr std::size_t kMinSlots = 16;

// Smallest power of two that keeps `edges` edges at no more than half load.
std::size_t slots_for(std::size_t edges) {
    // For example, 20 edges grow 16 to 32 and then 64, because 32 slots hold at most 16 edges at
    // half load.
    std::size_t slots = kMinSlots;
    while (slots / 2 < edges) slots *= 2;
    return slots;
}
}  // namespace

std::string_view TextArena::copy(std::string_view s) {
    // A chunk is at least 64 KiB, or exactly the string's size when that is larger, so a 100 KB
    // token gets a chunk of its own.
    if (s.size() > left_) reserve(std::max(s.size(), kArenaChunk));
    char* out = free_;
    std::memcpy(out, s.data(), s.size());
    free_ += s.size();
    left_ -= s.size();
    return {out, s.size()};
}

// Chunks are never freed or moved before the arena itself, so views returned earlier stay valid
// across a new chunk.
void TextArena::reserve(std::size_t bytes) {
    if (bytes <= left_) return;
    // The rest of the current chunk is given up; what was copied stays put.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    free_ = chunks_.back().get();
    left_ = bytes;
}

FastPrefixTrie FastPrefixTrie::make(std::optional<std::size_t> max_subword_len) {
    FastPrefixTrie t;
    t.max_subword_len_ = max_subword_len;
    t.cache_reserve_ = kReservedCacheEntries;
    return t;
}

// Members start default-initialised, so the deletes in the assignment see null pointers.
FastPrefixTrie::FastPrefixTrie(FastPrefixTrie&& o) noexcept { *this = std::move(o); }

// The moved-from trie is left empty, without a cache.
FastPrefixTrie& FastPrefixTrie::operator=(FastPrefixTrie&& o) noexcept {
    // Without this guard, the exchanges would empty the trie being assigned to.
    if (this == &o) return *this;
    max_subword_len_ = o.max_subword_len_;
    max_abs_log_p_ = std::exchange(o.max_abs_log_p_, 0.0);
    root_direct_ = std::exchange(o.root_direct_, {});
    edges_ = std::move(o.edges_);
    edge_count_ = std::exchange(o.edge_count_, 0);
    node_count_ = std::exchange(o.node_count_, 1);
    tokens_ = std::move(o.tokens_);
    byte_tokens_ = std::exchange(o.byte_tokens_, {});
    text_ = std::move(o.text_);
    cache_reserve_ = o.cache_reserve_;
    // This takes the other trie's walking form and deletes the one this trie held; the cache is
    // handed over the same way below.
    delete flat_.exchange(o.flat_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_acq_rel);
    stale_walks_.store(o.stale_walks_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    delete cache_.exchange(o.cache_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_acq_rel);
    return *this;
}

FastPrefixTrie::~FastPrefixTrie() {
    delete flat_.load(std::memory_order_acquire);
    delete cache_.load(std::memory_order_acquire);
}

void FastPrefixTrie::prepare_walks() const {
    if (flat_.load(std::memory_order_acquire) != nullptr) return;
    // Never waits: a thread that holds the lock is building it already (or
    // held it when this process was forked from one that was).
    std::unique_lock lock(flat_build_, std::try_to_lock);
    if (lock.owns_lock()) build_walks();
}

// With flat_build_ held.
void FastPrefixTrie::build_walks() const {
    // Checked again under the lock: another thread may have published the form between the
    // caller's load and taking the lock.
    if (flat_.load(std::memory_order_acquire) != nullptr) return;
    std::vector<FlatTrie::Edge> edges;
    // Root-table edges are re-emitted with parent 0, and hashed edges are split back into parent
    // (high 32 bits) and character (low 32 bits).
    edges.reserve(edge_count_ + kRootDirect);
    for (char32_t c = 0; c < kRootDirect; ++c)
        if (root_direct_[c].child != 0) edges.push_back({0, c, root_direct_[c].child, root_direct_[c].token});
    for (const Edge& e : edges_)
        if (e.key != kFreeKey)
            edges.push_back({static_cast<std::uint32_t>(e.key >> 32), static_cast<char32_t>(e.key & 0xFFFFFFFFu),
                             e.to.child, e.to.token});
    std::vector<double> log_p(tokens_.size());
    for (std::size_t i = 0; i < tokens_.size(); ++i) log_p[i] = tokens_[i].log_p;
    // The release store pairs with the acquire loads in walk(), so a reader that sees the pointer
    // sees a fully built form.
    flat_.store(new FlatTrie(std::move(edges), node_count_, log_p), std::memory_order_release);
}

const FlatTrie* FastPrefixTrie::flat_after_walk() const noexcept {
    // fetch_add returns the count before this walk. With 1,000 nodes, the first 1,000 edge-table
    // walks return null and the 1,001st tries to build.
    if (stale_walks_.fetch_add(1, std::memory_order_relaxed) < node_count_) return nullptr;
    std::unique_lock lock(flat_build_, std::try_to_lock);
    if (!lock.owns_lock()) return nullptr;  // another thread builds it
    try {
        build_walks();
    } catch (const std::bad_alloc&) {
        // Resetting the count makes another node_count_ walks pass before the build is retried.
        stale_walks_.store(0, std::memory_order_relaxed);  // the edge table still answers; try later
    }
    return flat_.load(std::memory_order_acquire);
}

void FastPrefixTrie::drop_walks() noexcept {
    delete flat_.exchange(nullptr, std::memory_order_acq_rel);
    stale_walks_.store(0, std::memory_order_relaxed);
}

TrieCache& FastPrefixTrie::attach_cache(std::unique_ptr<TrieCache> fresh) const {
    TrieCache* expected = nullptr;
    // On failure, compare_exchange stores the pointer already in place into `expected`, and
    // `fresh` frees its own cache when it goes out of scope.
    if (cache_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        return *fresh.release();
    return *expected;  // another thread's; `fresh` goes
}

std::size_t FastPrefixTrie::seg_cache_len() const {
    const TrieCache* c = cache();
    return c ? c->size() : 0;
}

void FastPrefixTrie::clear_seg_cache() const {
    if (TrieCache* c = cache()) c->clear();
}

void FastPrefixTrie::reserve(std::size_t tokens, std::size_t text_bytes) {
    tokens_.reserve(tokens_.size() + tokens);
    text_.reserve(text_bytes);
    // A vocabulary has about two nodes per token.
    std::size_t slots = slots_for(edge_count_ + 2 * tokens);
    if (slots > edges_.size()) rehash(slots);
}

void FastPrefixTrie::rehash(std::size_t slots) {
    // Slot counts are powers of two, so the mask can replace a modulo; every live edge is
    // reinserted by probing from its hash slot.
    std::vector<Edge> old(slots, Edge{kFreeKey, Target{0, kNone}});
    old.swap(edges_);
    const std::size_t mask = slots - 1;
    for (const Edge& e : old) {
        if (e.key == kFreeKey) continue;
        std::size_t i = slot_of(e.key, mask);
        while (edges_[i].key != kFreeKey) i = (i + 1) & mask;
        edges_[i] = e;
    }
}

inline FastPrefixTrie::Target& FastPrefixTrie::find_or_add(std::uint32_t parent, char32_t ch) {
    if (parent == 0 && ch < kRootDirect) {
        Target& t = root_direct_[ch];
        if (t.child == 0) t = Target{new_node(), kNone};
        return t;
    }
    // The table grows before probing, so the loop below always meets a free slot. A returned
    // reference stays valid only until the next call that can rehash.
    if ((edge_count_ + 1) * 2 > edges_.size()) rehash(slots_for(edge_count_ + 1));
    const std::uint64_t key = key_of(parent, ch);
    const std::size_t mask = edges_.size() - 1;
    std::size_t i = slot_of(key, mask);
    for (; edges_[i].key != kFreeKey; i = (i + 1) & mask)
        if (edges_[i].key == key) return edges_[i].to;
    edges_[i] = Edge{key, Target{new_node(), kNone}};
    ++edge_count_;
    return edges_[i].to;
}

std::uint32_t FastPrefixTrie::new_node() {
    // kNone marks "no token" and, as a parent, forms part of kFreeKey, so no node may carry that
    // number.
    if (node_count_ == kNone) throw std::bad_alloc();  // node numbers exhausted
    return node_count_++;
}

Status FastPrefixTrie::insert_token(std::string_view token, std::optional<std::uint32_t> token_id, double log_p) {
    if (token.empty()) return fail("token must not be empty");
    if (!std::isfinite(log_p)) return fail("log_p must be finite");
    max_abs_log_p_ = std::max(max_abs_log_p_, std::fabs(log_p));
    std::uint32_t node = 0;
    Target* last = nullptr;
    std::size_t pos = 0;
    while (pos < token.size()) {
        auto byte = static_cast<unsigned char>(token[pos]);
        // ASCII bytes advance pos here; decode_at advances pos past a multi-byte character itself.
        char32_t c = byte < 0x80 ? (++pos, char32_t{byte}) : decode_at(token, pos);
        last = &find_or_add(node, c);
        node = last->child;
    }
    if (last->token == kNone) {
        // Claim the record before filling it, so a failed allocation leaves
        // no edge pointing past the end.
        tokens_.push_back(TrieToken{text_.copy(token), token_id, log_p});
        last->token = static_cast<std::uint32_t>(tokens_.size() - 1);
        // The index is stored plus one, so 0 still means that byte has no token.
        if (auto b = byte_of_token(token)) byte_tokens_[*b] = last->token + 1;
        vocabulary_changed();
        return {};
    }
    TrieToken& t = tokens_[last->token];  // the last insertion wins
    // Reinserting identical text reuses the stored view, so the arena does not grow.
    if (t.text != token) t.text = text_.copy(token);
    t.token_id = token_id;
    t.log_p = log_p;
    vocabulary_changed();
    return {};
}

void FastPrefixTrie::set_max_subword_len(std::optional<std::size_t> v) noexcept {
    max_subword_len_ = v;
    vocabulary_changed();
}

void FastPrefixTrie::vocabulary_changed() noexcept {
    drop_walks();
    if (TrieCache* c = cache()) c->vocabulary_changed();  // none before its first use
}

std::optional<TrieToken> FastPrefixTrie::exact_metadata(std::string_view text) const {
    // The ASCII branch below looks bytes up directly without decoding, and neither branch applies
    // max_subword_len.
    if (text.empty()) return std::nullopt;  // the root holds no token
    std::uint32_t node = 0;
    const Target* e = nullptr;
    if (is_ascii(text)) {
        for (unsigned char c : text) {
            e = find(node, c);
            if (e == nullptr) return std::nullopt;
            node = e->child;
        }
    } else {
        std::size_t pos = 0;
        while (pos < text.size()) {
            e = find(node, decode_at(text, pos));
            if (e == nullptr) return std::nullopt;
            node = e->child;
        }
    }
    // e is non-null here: the text is non-empty, and a missing edge has already returned.
    if (e->token == kNone) return std::nullopt;
    return tokens_[e->token];
}

std::vector<PrefixMatch> FastPrefixTrie::common_prefix_search_utf8(std::string_view text) const {
    std::vector<PrefixMatch> out;
    out.reserve(8);
    std::uint32_t node = 0;
    std::size_t consumed = 0, pos = 0;
    while (pos < text.size()) {
        // consumed counts characters, not bytes. With a limit of 3, "abcdef" stops after "abc", so
        // a token "abcd" is never reported.
        if (max_subword_len_ && consumed == *max_subword_len_) break;
        const Target* e = find(node, decode_at(text, pos));
        if (e == nullptr) break;
        node = e->child;
        ++consumed;
        if (e->token == kNone) continue;
        const TrieToken& t = tokens_[e->token];
        // The text is copied into an owned string, so the match outlives later insertions.
        out.push_back(PrefixMatch{std::string(t.text), t.token_id, t.log_p, consumed});
    }
    return out;
}

}  // namespace quillstem
