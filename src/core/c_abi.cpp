// The flat C interface: six exported functions over plain C types. Nothing
// thrown may cross into C, so every body runs under c_guard; results handed
// out come from the C heap and are exactly as long as the length given back.
#include "quillstem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "gguf_writer.hpp"
#include "normalizer.hpp"
#include "pipeline.hpp"
#include "trie.hpp"
#include "utf8.hpp"
#include "viterbi.hpp"
#include "vocab_json.hpp"
#include "word_scratch.hpp"

struct TokenizerHandle {
    quillstem::FastPrefixTrie trie;
    std::uint32_t unk_id = 0;
};

namespace {

using namespace quillstem;

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kNullArgument = -1;
constexpr std::int32_t kBadPath = -2;
constexpr std::int32_t kUnreadableFile = -3;
constexpr std::int32_t kBadVocabulary = -4;
constexpr std::int32_t kInvalidText = -6;
constexpr std::int32_t kEncodeFailed = -7;

// Memory exhaustion ends the process; any other stray exception becomes the
// call's failure result.
template <typename R, typename F>
R c_guard(R on_failure, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::abort();
    } catch (...) {
        return on_failure;
    }
}

// The largest vocabulary file the export reads: far above any real
// vocabulary (a million tokens take some tens of MB as JSON), far below
// what would exhaust memory.
constexpr std::size_t kMaxVocabFileBytes = std::size_t{1} << 30;

// Reads the whole file if it is a regular file of at most
// kMaxVocabFileBytes, retrying calls that a signal interrupted. The open
// does not block (a FIFO would wait for a writer), and the checks look at
// what was opened, so a path swapped for something else meanwhile is caught
// too; a file that grows past the limit while read is refused as well.
bool read_whole_file(const char* path, std::string& out) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<std::uint64_t>(st.st_size) <= kMaxVocabFileBytes;
    if (ok) out.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    while (ok) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (got == 0) break;
        if (out.size() + static_cast<std::size_t>(got) > kMaxVocabFileBytes) ok = false;
        else out.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok;
}

// Ids of every matched word of the normalized text into `s.ids`; unk_id
// stands in for segments without an id.
std::int32_t encode_ids(const TokenizerHandle& handle, std::string_view text, WordScratch& s) {
    s.ids.clear();
    if (!normalize_into(text, default_normalize_options(), s.normalized)) return kEncodeFailed;
    const std::string_view norm = s.normalized;
    find_all(get_full_pretok_regex(), norm, s.words);
    std::vector<std::uint32_t>& ids = s.ids;
    Status st = for_each_cached_word(
        norm, s.words, handle.trie, /*byte_fallback=*/true,
        [&](const CachedWord& word) -> Status {
            if (word.has_all_ids()) {
                word.append_ids(ids);
            } else {
                for (std::size_t i = 0; i < word.size(); ++i)
                    ids.push_back(word.has_id(i) ? word.ids()[i] : handle.unk_id);
            }
            return {};
        },
        [](std::string_view, CoreError&& e) -> Status { return std::unexpected(std::move(e)); });
    return st ? kOk : kEncodeFailed;
}

}  // namespace

extern "C" {

TokenizerHandle* quillstem_create(const char* vocab_json) {
    return c_guard<TokenizerHandle*>(nullptr, [&]() -> TokenizerHandle* {
        if (vocab_json == nullptr) return nullptr;
        auto vocab = load_handle_vocab(std::string_view(vocab_json));
        if (!vocab) return nullptr;
        return new TokenizerHandle{std::move(vocab->trie), vocab->unk_id};
    });
}

void quillstem_destroy(TokenizerHandle* handle) { delete handle; }

int32_t quillstem_encode(TokenizerHandle* handle, const char* text, size_t len, uint32_t** out_ids,
                         size_t* out_count) {
    if (out_ids == nullptr || out_count == nullptr) return kNullArgument;
    *out_ids = nullptr;
    *out_count = 0;
    if (handle == nullptr || text == nullptr) return kNullArgument;
    return c_guard<std::int32_t>(kEncodeFailed, [&]() -> std::int32_t {
        const std::string_view input(text, len);
        if (!is_valid_utf8(input)) return kInvalidText;
        ScratchUse scratch;
        if (std::int32_t rc = encode_ids(*handle, input, *scratch); rc != kOk) return rc;
        const std::vector<std::uint32_t>& ids = scratch->ids;
        if (ids.empty()) return kOk;
        auto* out = static_cast<std::uint32_t*>(std::malloc(ids.size() * sizeof(std::uint32_t)));
        if (out == nullptr) std::abort();
        std::memcpy(out, ids.data(), ids.size() * sizeof(std::uint32_t));
        *out_ids = out;
        *out_count = ids.size();
        return kOk;
    });
}

int32_t quillstem_export_gguf_vocab(const char* path, uint8_t** out_buf, size_t* out_len) {
    if (path == nullptr || out_buf == nullptr || out_len == nullptr) return kNullArgument;
    return c_guard<std::int32_t>(kBadVocabulary, [&]() -> std::int32_t {
        if (!is_valid_utf8(path)) return kBadPath;
        std::string content;
        if (!read_whole_file(path, content) || !is_valid_utf8(content)) return kUnreadableFile;
        auto entries = parse_vocab_json(content);
        if (!entries) return kBadVocabulary;
        HeapBuffer stream = write_gguf_vocab(*entries);
        *out_buf = stream.data;
        *out_len = stream.size;
        return kOk;
    });
}

void quillstem_free_tokens(uint32_t* ids, size_t count) {
    if (ids != nullptr && count != 0) std::free(ids);
}

void quillstem_free_buffer(uint8_t* buf, size_t len) {
    if (buf != nullptr && len != 0) std::free(buf);
}

}  // extern "C"
