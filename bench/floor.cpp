// The speed floor of encoding: the cheapest loop that could still produce
// the tokenizer's ids for words it has already seen. One scan splits plain
// ASCII/Latin text at the pre-tokenizer's word boundaries (a space stands for
// the metaspace; every byte above 0x7F counts as a letter) and each word is
// one probe into a precomputed word -> ids table. No normalization, no
// Unicode classes, no lattice: whatever a real tokenizer does beyond this is
// the price of being correct on every text.
//
//   floor split TEXTS WORDS            distinct words of TEXTS, first-seen order
//   floor run TEXTS MAP REPS [IDS]     time REPS passes; print one JSON line
//
// File formats (little-endian u32): TEXTS and WORDS are a count followed by
// (length, bytes) records; MAP is a count followed by (length, bytes, n, n
// ids) records; IDS is, per text, (n, n ids).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Reads the whole file in 64 KiB chunks; if the file cannot be opened it prints the reason and
// exits with status 2, so callers never get an empty string for a missing file.
std::string read_file(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        std::exit(2);
    }
    std::string data;
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
    std::fclose(f);
    return data;
}

// Cursor that moves forward from pos, reading u32 values in host byte order and byte slices; each
// read assumes the bytes exist, so the input must hold everything its counts promise.
struct Reader {
    const std::string& d;
    std::size_t pos = 0;
    std::uint32_t u32() {
        std::uint32_t v;
        std::memcpy(&v, d.data() + pos, 4);
        pos += 4;
        return v;
    }
    // The view points into d and stays valid only as long as the string behind d lives.
    std::string_view bytes(std::size_t n) {
        std::string_view s(d.data() + pos, n);
        pos += n;
        return s;
    }
};

// The leading count sizes the vector, and each record is then a length followed by that many
// bytes; the views point into data, so split and run keep data alive in a local.
std::vector<std::string_view> read_records(const std::string& data) {
    Reader r{data};
    std::vector<std::string_view> out(r.u32());
    for (auto& s : out) s = r.bytes(r.u32());
    return out;
}

// OR with 0x20 folds ASCII capitals to lowercase, and the unsigned subtraction turns the range
// test into one compare: '@' (0x40) becomes 0x60, and 0x60 - 'a' wraps to a huge value, so it is
// not a letter. Every byte of 0x80 or above counts as a letter.
inline bool is_letter(unsigned char c) { return unsigned((c | 0x20) - 'a') < 26u || c >= 0x80; }
inline bool is_digit(unsigned char c) { return unsigned(c - '0') < 10u; }
inline bool is_hex(unsigned char c) { return is_digit(c) || unsigned((c | 0x20) - 'a') < 6u; }
// Covers tab through carriage return and 0x1C to 0x1F; the space is left out because word_end
// treats it as a prefix.
inline bool is_ws(unsigned char c) { return (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f); }
inline bool is_tag(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// End of the word that starts at i (the ASCII shape of the full pattern).
inline std::size_t word_end(const unsigned char* s, std::size_t n, std::size_t i) {
    std::size_t j = i;
    // A run of letters, where an apostrophe followed by a letter continues the word: in "don't"
    // the scan stops at the apostrophe, then takes "'t", so the whole word is one piece.
    auto letters = [&](std::size_t k) {
        while (k < n && is_letter(s[k])) ++k;
        while (k + 1 < n && s[k] == '\'' && is_letter(s[k + 1])) {
            k += 2;
            while (k < n && is_letter(s[k])) ++k;
        }
        return k;
    };
    auto digits = [&](std::size_t k) {
        // "0x" followed by a hex digit takes the whole hex run, so "0x1F" is one word; anything
        // else takes at most three digits, so "12345" splits into "123" and "45".
        if (s[k] == '0' && k + 2 < n && (s[k + 1] | 0x20) == 'x' && is_hex(s[k + 2])) {
            k += 2;
            while (k < n && is_hex(s[k])) ++k;
            return k;
        }
        std::size_t e = k + 3 < n ? k + 3 : n;
        while (k < e && is_digit(s[k])) ++k;
        return k;
    };
    auto other = [&](std::size_t k) {
        // '#' or '@' followed by a tag character absorbs the tag, so "#tag_1" is one word; any
        // other byte is a word on its own.
        if ((s[k] == '#' || s[k] == '@') && k + 1 < n && is_tag(s[k + 1])) {
            ++k;
            while (k < n && is_tag(s[k])) ++k;
            return k;
        }
        return k + 1;
    };
    unsigned char c = s[j];
    // A single space joins the word after it, so " world" is one probe.
    if (c == ' ') {
        // A space at the very end is a word by itself.
        if (j + 1 == n) return n;
        unsigned char d = s[j + 1];
        // Two or more spaces are taken as one whole run, and the word after them then starts
        // without a space.
        if (d == ' ') {
            while (j < n && s[j] == ' ') ++j;
            return j;
        }
        if (is_letter(d)) return letters(j + 1);
        if (is_digit(d)) return digits(j + 1);
        // A space before another whitespace byte stands alone, and that whitespace then starts a
        // run of its own.
        if (is_ws(d)) return j + 1;
        return other(j + 1);
    }
    if (is_letter(c)) return letters(j);
    if (is_digit(c)) return digits(j);
    if (is_ws(c)) {
        while (j < n && is_ws(s[j])) ++j;
        return j;
    }
    return other(j);
}

// The length is mixed into the seed because the 0-7 byte tail is zero-padded: "a" and "a\0" read
// the same tail value but start from different seeds.
inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        h = (h ^ v) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
        p += 8;
        n -= 8;
    }
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * 0x94d049bb133111ebull;
    return h ^ (h >> 29);
}

// Open addressing, keys and ids in flat arenas.
struct WordMap {
    // key_off and ids_off index the keys and ids arenas; the stored hash lets most mismatches be
    // rejected without a memcmp.
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t key_off = 0, key_len = 0, ids_off = 0, ids_len = 0;
        bool used = false;
    };
    std::vector<Slot> slots;
    std::string keys;
    std::vector<std::uint32_t> ids;
    // Always cap - 1 with cap a power of two, so masking a hash gives a slot index.
    std::size_t mask = 0;

    void build(const std::string& data) {
        Reader r{data};
        std::uint32_t count = r.u32();
        std::size_t cap = 16;
        while (cap < count * 2u) cap <<= 1;
        slots.assign(cap, {});
        mask = cap - 1;
        // Duplicate keys are both inserted; because nothing is ever deleted, find meets the
        // earlier one first.
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string_view key = r.bytes(r.u32());
            std::uint32_t n = r.u32();
            Slot s;
            s.hash = hash_bytes(reinterpret_cast<const unsigned char*>(key.data()), key.size());
            // The offsets are taken before the appends below, so they mark where this record
            // starts.
            s.key_off = keys.size();
            s.key_len = key.size();
            s.ids_off = ids.size();
            s.ids_len = n;
            s.used = true;
            keys.append(key);
            for (std::uint32_t k = 0; k < n; ++k) ids.push_back(r.u32());
            std::size_t at = s.hash & mask;
            while (slots[at].used) at = (at + 1) & mask;
            slots[at] = s;
        }
    }

    const Slot* find(const unsigned char* p, std::size_t n) const {
        std::uint64_t h = hash_bytes(p, n);
        for (std::size_t at = h & mask;; at = (at + 1) & mask) {
            const Slot& s = slots[at];
            // With no deletions, an empty slot proves the key is absent, because any match would
            // have been placed before it in the probe order.
            if (!s.used) return nullptr;
            if (s.hash == h && s.key_len == n && std::memcmp(keys.data() + s.key_off, p, n) == 0) return &s;
        }
    }
};

// The set holds views into data, so it removes duplicates by content. The output uses the same
// format as the TEXTS file.
int split(const char* texts_path, const char* out_path) {
    std::string data = read_file(texts_path);
    auto texts = read_records(data);
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> order;
    for (auto t : texts) {
        auto s = reinterpret_cast<const unsigned char*>(t.data());
        for (std::size_t i = 0; i < t.size();) {
            std::size_t e = word_end(s, t.size(), i);
            std::string_view w = t.substr(i, e - i);
            // second is true only when the word is inserted for the first time, which keeps the
            // words in first-seen order.
            if (seen.insert(w).second) order.push_back(w);
            i = e;
        }
    }
    std::FILE* f = std::fopen(out_path, "wb");
    std::uint32_t n = order.size();
    std::fwrite(&n, 4, 1, f);
    for (auto w : order) {
        std::uint32_t len = w.size();
        std::fwrite(&len, 4, 1, f);
        std::fwrite(w.data(), 1, w.size(), f);
    }
    std::fclose(f);
    return 0;
}

// Only the last pass is copied into kept, and only when an IDS path is given, so copying does not
// affect the timing of the earlier passes.
int run(const char* texts_path, const char* map_path, int reps, const char* ids_path) {
    std::string data = read_file(texts_path);
    auto texts = read_records(data);
    WordMap map;
    map.build(read_file(map_path));
    std::vector<std::uint32_t> out;
    std::vector<std::vector<std::uint32_t>> kept;
    std::vector<double> times;
    std::size_t tokens = 0, misses = 0, bytes = 0;
    for (auto t : texts) bytes += t.size();
    for (int r = 0; r < reps; ++r) {
        bool keep = ids_path && r == reps - 1;
        // The counts are reset on each pass, so the printed tokens and misses describe the last
        // pass; with REPS of 0 or less they stay 0.
        tokens = misses = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (auto t : texts) {
            out.clear();
            auto s = reinterpret_cast<const unsigned char*>(t.data());
            for (std::size_t i = 0; i < t.size();) {
                std::size_t e = word_end(s, t.size(), i);
                // A word missing from the map adds no ids and is only counted as a miss.
                if (const auto* slot = map.find(s + i, e - i)) {
                    out.insert(out.end(), map.ids.data() + slot->ids_off,
                               map.ids.data() + slot->ids_off + slot->ids_len);
                } else {
                    ++misses;
                }
                i = e;
            }
            tokens += out.size();
            if (keep) kept.push_back(out);
        }
        auto t1 = std::chrono::steady_clock::now();
        // The pass time is stored in seconds as a double; it covers splitting and probing only,
        // not reading the files.
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    if (ids_path) {
        std::FILE* f = std::fopen(ids_path, "wb");
        for (auto& v : kept) {
            std::uint32_t n = v.size();
            std::fwrite(&n, 4, 1, f);
            std::fwrite(v.data(), 4, v.size(), f);
        }
        std::fclose(f);
    }
    std::printf("{\"times\": [");
    for (std::size_t i = 0; i < times.size(); ++i) std::printf("%s%.9f", i ? ", " : "", times[i]);
    std::printf("], \"tokens\": %zu, \"misses\": %zu, \"bytes\": %zu, \"texts\": %zu}\n", tokens, misses, bytes,
                texts.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a REPS that is not a number, so no passes are timed.
    if (argc >= 4 && std::strcmp(argv[1], "split") == 0) return split(argv[2], argv[3]);
    if (argc >= 5 && std::strcmp(argv[1], "run") == 0)
        return run(argv[2], argv[3], std::atoi(argv[4]), argc > 5 ? argv[5] : nullptr);
    // Exits with status 2, the same status read_file uses when it fails.
    std::fprintf(stderr, "usage: floor split TEXTS WORDS | floor run TEXTS MAP REPS [IDS]\n");
    return 2;
}
