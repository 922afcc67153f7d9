// The vocabulary's fixed order, the JSON writer and the atomic file write.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "c_api/atomic_file.hpp"
#include "c_api/vocab_json_writer.hpp"
#include "encode/tokenizer_core.hpp"
#include "model/id_index.hpp"

using namespace quillstem;

namespace {

// Lists token texts in the order `vocab_order` gives. `vocab_order` returns indices into
// `trie.tokens()`, so the test compares texts and never sees the raw indices.
std::vector<std::string> texts_in_order(const FastPrefixTrie& trie) {
    std::vector<std::string> out;
    for (std::uint32_t i : vocab_order(trie)) out.emplace_back(trie.tokens()[i].text);
    return out;
}

// Reads the whole file as raw bytes. If the file cannot be opened, the stream fails and the result
// is an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Collects a directory's names without "." and "..", then sorts them so the result does not depend
// on `readdir` order and can be compared to a fixed vector. A directory that cannot be opened
// gives an empty list.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Holds a fresh, uniquely named directory for one test and removes it with everything inside when
// the test ends.
struct TempDir {
    std::string path;
    TempDir() {
        // `mkdtemp` rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/quillstem_vocab_file_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

}  // namespace

// The expected order sorts by id, then by text bytes among equal ids, then puts tokens without an
// id last: id 0 "c", id 1 "é", id 2 "a" before "b", id 7 "ab", then "y" and "z". Five shuffles
// with a fixed seed show that insertion order does not matter.
TEST(VocabIndex, OrderIsByIdThenTextWithoutIdsLastWhateverTheInsertionOrder) {
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> tokens = {
        {"b", 2}, {"a", 2}, {"z", std::nullopt}, {"\u00e9", 1}, {"c", 0}, {"y", std::nullopt}, {"ab", 7}};
    const std::vector<std::string> expected = {"c", "\u00e9", "a", "b", "ab", "y", "z"};
    std::mt19937 rng(1);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(tokens.begin(), tokens.end(), rng);
        FastPrefixTrie trie;
        for (const auto& [text, id] : tokens) ASSERT_TRUE(trie.insert_token(text, id, -1.0));
        EXPECT_EQ(texts_in_order(trie), expected);
        const std::vector<std::uint32_t> order = vocab_order(trie);
        EXPECT_EQ(token_with_id(trie, order, 2)->text, "a");  // the first of two in byte order
        EXPECT_EQ(token_with_id(trie, order, 1)->text, "\u00e9");
        // Id 3 lies in a gap, id 8 lies past the largest id, and 0xFFFFFFFF is the top of the
        // range; each must give null.
        EXPECT_EQ(token_with_id(trie, order, 3), nullptr);
        EXPECT_EQ(token_with_id(trie, order, 8), nullptr);
        EXPECT_EQ(token_with_id(trie, order, 0xFFFFFFFFu), nullptr);
    }
}

TEST(VocabIndex, TokenizerFollowsItsVocabularyAcrossReloads) {
    TokenizerCore core;
    // "b" comes twice, and the later entry with id 9 wins, so two entries remain and id 5 leads
    // only to "a".
    ASSERT_TRUE(core.load_vocab({{"b", -1.0, 5}, {"a", -2.0, 5}, {"b", -3.0, 9}}));
    EXPECT_EQ(core.vocab_size(), 2u);
    EXPECT_EQ(core.id_to_token(9)->text, "b");
    EXPECT_EQ(core.id_to_token(5)->text, "a");
    EXPECT_EQ(core.token_to_id("b"), 9u);
    EXPECT_EQ(core.token_to_id("c"), std::nullopt);
    // The empty text makes the load fail. "x", loaded before it, stays, and the earlier vocabulary
    // is gone, so id 5 no longer resolves.
    EXPECT_FALSE(core.load_vocab({{"x", -1.0, 1}, {"", 0.0, 2}}));  // keeps what came before the failure
    ASSERT_EQ(core.vocab_entries().size(), 1u);
    EXPECT_EQ(core.vocab_entries()[0]->text, "x");
    EXPECT_EQ(core.id_to_token(5), nullptr);
}

// Python repr rules apply: the shortest digits that read back exactly, ".0" on integral values,
// and exponent form with at least two exponent digits below 1e-4 or from 1e16 up. So 1e-4 stays
// "0.0001" but 1e-5 becomes "1e-05", and 1e15 stays fixed but 1e16 becomes "1e+16".
TEST(VocabJsonWriter, ScoresAreWrittenAsPythonsReprWritesThem) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-17.332734, "-17.332734"},
        {0.1, "0.1"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {-1.5e-7, "-1.5e-07"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789.125, "123456789.125"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1.0 / 3, "0.3333333333333333"},
        {-10.0, "-10.0"},
        {2.5e100, "2.5e+100"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_score(value), text) << text;
}

// Random 64-bit patterns taken as doubles cover subnormals, huge values and both signs. The whole
// text must parse back to identical bits, so "-0.0" must stay distinct from "0.0".
TEST(VocabJsonWriter, EveryScoreReadsBackExactly) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; ++i) {
        std::uint64_t bits = rng();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = format_score(value);
        double back = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(ec, std::errc()) << text;
        ASSERT_EQ(end, text.data() + text.size()) << text;
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    }
}

TEST(VocabJsonWriter, FileLayoutAndEscapes) {
    TrieToken a{"a\"b\\c", 1u, -1.5};
    // The explicit length keeps all six bytes in the view.
    TrieToken b{std::string_view("\n\t\x01\x7f\xc3\xa9", 6), 0u, 0.0};
    const TrieToken* entries[] = {&a, &b};
    EXPECT_EQ(vocab_json_text(entries), "[\n[\"a\\\"b\\\\c\", -1.5, 1],\n[\"\\n\\t\\u0001\x7f\xc3\xa9\", 0.0, 0]\n]\n");
    EXPECT_EQ(vocab_json_text({}), "[\n\n]\n");
}

TEST(AtomicFile, ReplacesTheFileAndLeavesNothingElse) {
    TempDir dir;
    const std::string path = dir.path + "/v.json";
    ASSERT_EQ(write_file_atomically(path, "first"), 0);
    ASSERT_EQ(write_file_atomically(path, "second"), 0);
    EXPECT_EQ(read_file(path), "second");
    // Only the target remains after two writes, so no temporary file is left behind.
    EXPECT_EQ(entries_of(dir.path), std::vector<std::string>{"v.json"});
}

TEST(AtomicFile, FailuresReportErrnoAndLeaveNothing) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path + "/sub").c_str(), 0755), 0);
    // A missing parent directory gives ENOENT. A directory as the target gives EISDIR, and
    // afterwards neither directory may hold a stray file.
    EXPECT_EQ(write_file_atomically(dir.path + "/missing/v.json", "x"), ENOENT);
    EXPECT_EQ(write_file_atomically(dir.path + "/sub", "x"), EISDIR);  // the temporary is removed again
    EXPECT_EQ(entries_of(dir.path), std::vector<std::string>{"sub"});
    EXPECT_TRUE(entries_of(dir.path + "/sub").empty());
}
