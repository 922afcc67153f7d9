// The flat C interface: exported functions over plain C types. Nothing
// thrown may cross into C, so every body runs under c_guard; results handed
// out come from the C heap and are exactly as long as the length given back.
#include "quillstem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "c_api/gguf_writer.hpp"
#include "c_api/vocab_file.hpp"
#include "c_api/vocab_json.hpp"
#include "encode/detokenize.hpp"
#include "encode/pipeline.hpp"
#include "encode/word_scratch.hpp"
#include "id_arena.hpp"
#include "model/id_index.hpp"
#include "model/trie.hpp"
#include "text/utf8.hpp"
#include "worker_pool.hpp"

// Opaque to C callers: made with new by quillstem_create or quillstem_create_from_file and
// released by quillstem_destroy. The trie serves encoding and quillstem_token_to_id. The index
// serves decoding, quillstem_vocab_size and quillstem_id_to_token. No shown call changes a handle
// after it is built, so every entry point takes it read-only.
struct TokenizerHandle {
    quillstem::FastPrefixTrie trie;
    std::uint32_t unk_id = 0;
    quillstem::IdIndex index;  // id -> token, for decode and id_to_token
};

namespace {

using namespace quillstem;

// The status codes returned across the C boundary: zero is success and every failure is negative.
// kBadArgument is used only for an unrecognised threads value in quillstem_encode_batch.
// kUnknownId covers decode, id_to_token and token_to_id.
constexpr std::int32_t kOk = 0;
constexpr std::int32_t kNullArgument = -1;
constexpr std::int32_t kBadPath = -2;
constexpr std::int32_t kUnreadableFile = -3;
constexpr std::int32_t kBadVocabulary = -4;
constexpr std::int32_t kBadArgument = -5;
constexpr std::int32_t kInvalidText = -6;
constexpr std::int32_t kEncodeFailed = -7;
constexpr std::int32_t kUnknownId = -8;

// The reason of the calling thread's last failure (see quillstem_last_error).
std::string& last_error() {
    // One message per thread, so a failure on one thread never overwrites another's. Success does
    // not clear it. The pointer from quillstem_last_error points into this string, so it stays
    // readable only until the same thread records another failure.
    thread_local std::string message;
    return message;
}
void set_last_error(std::string_view message) { last_error().assign(message); }
// Records `message`; no handle.
TokenizerHandle* no_handle(std::string_view message) {
    set_last_error(message);
    return nullptr;
}
// Records `message` and passes `rc` on.
std::int32_t failed(std::int32_t rc, std::string_view message) {
    set_last_error(message);
    return rc;
}

// Memory exhaustion ends the process; any other stray exception becomes the
// call's failure result, recorded as the thread's last error.
template <typename R, typename F>
R c_guard(R on_failure, const char* fname, F&& body) noexcept {
    // Building the message allocates and can itself throw. That is why each handler records under
    // its own try and aborts if recording fails, since nothing may leave this noexcept function.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::abort();
    } catch (const std::exception& e) {
        try {
            set_last_error(std::string(fname) + ": internal failure: " + e.what());
        } catch (...) {
            std::abort();
        }
        return on_failure;
    } catch (...) {
        try {
            set_last_error(std::string(fname) + ": internal failure");
        } catch (...) {
            std::abort();
        }
        return on_failure;
    }
}

// One text of a batch encoded on the calling thread, its ids copied into
// the batch's arena. The thread's buffer is cut back after a long text.
std::int32_t encode_into_arena(const TokenizerHandle& h, std::string_view text, IdArena& arena,
                               std::span<const std::uint32_t>& kept) {
    // Runs on whichever thread parallel_for or the serial loop uses. The thread_local buffer is
    // reused from text to text on that thread. arena.add copies the ids into the batch's arena and
    // returns the span kept in spans[i].
    if (!is_valid_utf8(text)) return kInvalidText;
    thread_local std::vector<std::uint32_t> buffer;
    ScratchUse scratch;
    if (!encode_ids_into(flat_handle_pipeline(h.unk_id), h.trie, /*byte_fallback=*/true, text, *scratch, buffer))
        return kEncodeFailed;
    kept = arena.add(buffer);
    // A buffer grown past 65536 ids (256 KiB) is released rather than kept. For example, a
    // 100000-id text leaves capacity of at least 100000, which is swapped for an empty vector, so
    // one long text does not stay pinned on a pool thread.
    if (buffer.capacity() > (std::size_t{1} << 16)) std::vector<std::uint32_t>().swap(buffer);
    return kOk;
}

// The first failure of a batch: once one text has failed, no thread starts another.
struct BatchFailure {
    // claimed decides who writes rc and index, and stop tells the remaining texts to skip. Under
    // the worker pool, "first" means first to win the exchange, not the lowest index. If texts 3
    // and 7 fail together, either one may be reported.
    std::atomic<bool> claimed{false};
    std::atomic<bool> stop{false};
    std::int32_t rc = kOk;
    std::size_t index = 0;

    // Only the caller whose compare_exchange turns claimed from false to true writes rc and index;
    // later failures only set stop.
    void record(std::int32_t code, std::size_t i) {
        bool expected = false;
        if (claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            rc = code;
            index = i;
        }
        stop.store(true, std::memory_order_relaxed);
    }
};

}  // namespace

extern "C" {

// vocab_json must be NUL-terminated because it is read as a C string. On any failure the result is
// NULL and the reason is left in quillstem_last_error.
TokenizerHandle* quillstem_create(const char* vocab_json) {
    return c_guard<TokenizerHandle*>(nullptr, "quillstem_create", [&]() -> TokenizerHandle* {
        if (vocab_json == nullptr) return no_handle("quillstem_create: vocab_json is NULL");
        auto vocab = load_handle_vocab(std::string_view(vocab_json));
        if (!vocab) return no_handle("quillstem_create: " + vocab.error().message);
        return new TokenizerHandle{std::move(vocab->trie), vocab->unk_id, std::move(vocab->index)};
    });
}

// Deleting NULL does nothing, so destroying a NULL handle is allowed.
void quillstem_destroy(TokenizerHandle* handle) { delete handle; }

// The out-pointers are checked before anything else, so that every later failure can reset them
// first. After that, the caller always sees NULL and 0 unless the call succeeds with ids.
int32_t quillstem_encode(TokenizerHandle* handle, const char* text, size_t len, uint32_t** out_ids, size_t* out_count) {
    if (out_ids == nullptr || out_count == nullptr)
        return failed(kNullArgument, "quillstem_encode: an out-pointer is NULL");
    *out_ids = nullptr;
    *out_count = 0;
    if (handle == nullptr || text == nullptr) return failed(kNullArgument, "quillstem_encode: handle or text is NULL");
    return c_guard<std::int32_t>(kEncodeFailed, "quillstem_encode", [&]() -> std::int32_t {
        const std::string_view input(text, len);
        if (!is_valid_utf8(input)) return failed(kInvalidText, "quillstem_encode: the text is not valid UTF-8");
        ScratchUse scratch;
        // flat_handle_pipeline: the full pattern's matches unsnapped, unk_id for a token without an id.
        if (!encode_ids_into(flat_handle_pipeline(handle->unk_id), handle->trie, /*byte_fallback=*/true, input,
                             *scratch, scratch->ids))
            return failed(kEncodeFailed, "quillstem_encode: normalization failed or a word cannot be segmented");
        const std::vector<std::uint32_t>& ids = scratch->ids;
        // An input that yields no ids succeeds without allocating, returning NULL and a count of
        // 0.
        if (ids.empty()) return kOk;
        // The C heap is used so the caller can release the ids with quillstem_free_tokens, which
        // calls std::free.
        auto* out = static_cast<std::uint32_t*>(std::malloc(ids.size() * sizeof(std::uint32_t)));
        if (out == nullptr) std::abort();
        std::memcpy(out, ids.data(), ids.size() * sizeof(std::uint32_t));
        *out_ids = out;
        *out_count = ids.size();
        return kOk;
    });
}

// Failure codes by step: a path that is not UTF-8 gives kBadPath; a failed read, or content that
// is not UTF-8, gives kUnreadableFile; JSON that does not parse gives kBadVocabulary. On success,
// the caller releases the buffer with quillstem_free_buffer.
int32_t quillstem_export_gguf_vocab(const char* path, uint8_t** out_buf, size_t* out_len) {
    if (path == nullptr || out_buf == nullptr || out_len == nullptr)
        return failed(kNullArgument, "quillstem_export_gguf_vocab: path or an out-pointer is NULL");
    return c_guard<std::int32_t>(kBadVocabulary, "quillstem_export_gguf_vocab", [&]() -> std::int32_t {
        if (!is_valid_utf8(path)) return failed(kBadPath, "quillstem_export_gguf_vocab: the path is not valid UTF-8");
        auto file = read_vocab_file(path);
        if (!file) return failed(kUnreadableFile, "quillstem_export_gguf_vocab: " + file.error().message);
        const std::string& content = *file;
        if (!is_valid_utf8(content))
            return failed(kUnreadableFile,
                          std::string("quillstem_export_gguf_vocab: '") + path + "' is not valid UTF-8");
        auto entries = parse_vocab_json(content);
        if (!entries)
            return failed(kBadVocabulary,
                          std::string("quillstem_export_gguf_vocab: '") + path + "': " + entries.error().message);
        HeapBuffer stream = write_gguf_vocab(*entries);
        *out_buf = stream.data;
        *out_len = stream.size;
        return kOk;
    });
}

// A zero count skips the free. This matches quillstem_encode, which hands out a NULL pointer
// whenever the count is zero.
void quillstem_free_tokens(uint32_t* ids, size_t count) {
    if (ids != nullptr && count != 0) std::free(ids);
}

void quillstem_free_buffer(uint8_t* buf, size_t len) {
    if (buf != nullptr && len != 0) std::free(buf);
}

// ---- decoding, vocabulary access, files and the failure reason ----------------

const char* quillstem_last_error(void) { return last_error().c_str(); }

// Same as quillstem_create, except the JSON is read from a file through read_vocab_file, and the
// recorded reasons name the path.
TokenizerHandle* quillstem_create_from_file(const char* path) {
    return c_guard<TokenizerHandle*>(nullptr, "quillstem_create_from_file", [&]() -> TokenizerHandle* {
        if (path == nullptr) return no_handle("quillstem_create_from_file: path is NULL");
        auto content = read_vocab_file(path);
        if (!content) return no_handle("quillstem_create_from_file: " + content.error().message);
        auto vocab = load_handle_vocab(*content);
        if (!vocab)
            return no_handle(std::string("quillstem_create_from_file: '") + path + "': " + vocab.error().message);
        return new TokenizerHandle{std::move(vocab->trie), vocab->unk_id, std::move(vocab->index)};
    });
}

// ids may be NULL when count is 0; the result is an empty span, and whether that decodes depends
// on detokenize. The output text is always NUL-terminated.
int32_t quillstem_decode(TokenizerHandle* handle, const uint32_t* ids, size_t count, char** out_text, size_t* out_len) {
    if (out_text == nullptr || out_len == nullptr)
        return failed(kNullArgument, "quillstem_decode: an out-pointer is NULL");
    *out_text = nullptr;
    *out_len = 0;
    if (handle == nullptr) return failed(kNullArgument, "quillstem_decode: handle is NULL");
    if (ids == nullptr && count != 0)
        return failed(kNullArgument, "quillstem_decode: ids is NULL with a non-zero count");
    return c_guard<std::int32_t>(kUnknownId, "quillstem_decode", [&]() -> std::int32_t {
        const std::span<const std::uint32_t> input(ids, count);
        auto text = detokenize(input, handle->index, kMetaspace);
        if (!text) return failed(kUnknownId, "quillstem_decode: " + text.error().message);
        // Always a NUL-terminated buffer, also for no text.
        auto* out = static_cast<char*>(std::malloc(text->size() + 1));
        if (out == nullptr) std::abort();
        std::memcpy(out, text->data(), text->size());
        out[text->size()] = '\0';
        *out_text = out;
        *out_len = text->size();
        return kOk;
    });
}

// std::free of NULL does nothing, so a NULL text may be passed.
void quillstem_free_text(char* text) { std::free(text); }

size_t quillstem_vocab_size(const TokenizerHandle* handle) {
    // A NULL handle returns 0 and records a reason. A 0 result alone therefore does not tell a
    // NULL handle from an empty index.
    if (handle == nullptr) {
        set_last_error("quillstem_vocab_size: handle is NULL");
        return 0;
    }
    return handle->index.size();
}

// The returned pointer comes from the index's own string and is not a copy. Nothing is allocated,
// so the caller frees nothing, and the text can be used only while the handle lives.
int32_t quillstem_id_to_token(const TokenizerHandle* handle, uint32_t id, const char** out_token, size_t* out_len) {
    if (out_token == nullptr || out_len == nullptr)
        return failed(kNullArgument, "quillstem_id_to_token: an out-pointer is NULL");
    *out_token = nullptr;
    *out_len = 0;
    if (handle == nullptr) return failed(kNullArgument, "quillstem_id_to_token: handle is NULL");
    return c_guard<std::int32_t>(kUnknownId, "quillstem_id_to_token", [&]() -> std::int32_t {
        const std::string* token = handle->index.find(id);
        if (token == nullptr)
            return failed(kUnknownId, "quillstem_id_to_token: id " + std::to_string(id) + " is not in the vocabulary");
        *out_token = token->c_str();
        *out_len = token->size();
        return kOk;
    });
}

// ---- version, token lookup and batches ------------------------------------------

const char* quillstem_version(void) { return QUILLSTEM_VERSION_TEXT; }

int32_t quillstem_token_to_id(const TokenizerHandle* handle, const char* token, size_t len, uint32_t* out_id) {
    // out_id is set to 0xFFFFFFFF before the other checks, so every later failure leaves that
    // value behind.
    if (out_id == nullptr) return failed(kNullArgument, "quillstem_token_to_id: out_id is NULL");
    *out_id = 0xFFFFFFFFu;
    if (handle == nullptr || token == nullptr)
        return failed(kNullArgument, "quillstem_token_to_id: handle or token is NULL");
    return c_guard<std::int32_t>(kUnknownId, "quillstem_token_to_id", [&]() -> std::int32_t {
        const std::string_view text(token, len);
        std::optional<TrieToken> found = handle->trie.exact_metadata(text);
        // A string the trie holds but without an id counts as missing, the same as one absent from
        // the trie. For a 100-byte token, the message shows its first 64 bytes followed by "...'".
        if (!found || !found->token_id) {
            // The message quotes at most 64 bytes of the token.
            return failed(kUnknownId, "quillstem_token_to_id: the vocabulary has no token of " +
                                          std::to_string(len) + " bytes '" +
                                          std::string(text.substr(0, 64)) + (len > 64 ? "...'" : "'"));
        }
        *out_id = *found->token_id;
        return kOk;
    });
}

// On success, text i's ids are ids[offsets[i]] up to ids[offsets[i+1]]. For texts yielding 2, 0
// and 3 ids, offsets is 0, 2, 2, 5 and ids holds 5 values. If any text fails, nothing is handed
// out.
int32_t quillstem_encode_batch(TokenizerHandle* handle, const char* const* texts, const size_t* lens, size_t count,
                               int32_t threads, uint32_t** out_ids, size_t** out_offsets) {
    if (out_ids == nullptr || out_offsets == nullptr)
        return failed(kNullArgument, "quillstem_encode_batch: an out-pointer is NULL");
    *out_ids = nullptr;
    *out_offsets = nullptr;
    if (handle == nullptr || (count != 0 && (texts == nullptr || lens == nullptr)))
        return failed(kNullArgument, "quillstem_encode_batch: handle, texts or lens is NULL");
    if (threads != QUILLSTEM_CALLING_THREAD && threads != QUILLSTEM_WORKER_POOL)
        return failed(kBadArgument, "quillstem_encode_batch: threads must be QUILLSTEM_CALLING_THREAD or "
                                    "QUILLSTEM_WORKER_POOL, not " + std::to_string(threads));
    // Every NULL-pointer check is made before any text is encoded. A NULL text is accepted only
    // with length 0 and is treated as empty.
    for (size_t i = 0; i < count; ++i)
        if (texts[i] == nullptr && lens[i] != 0)
            return failed(kNullArgument,
                          "quillstem_encode_batch: text " + std::to_string(i) + " is NULL with a non-zero length");
    return c_guard<std::int32_t>(kEncodeFailed, "quillstem_encode_batch", [&]() -> std::int32_t {
        using IdSpan = std::span<const std::uint32_t>;
        IdArena arena;
        std::vector<IdSpan> spans(count);
        BatchFailure failure;
        auto one = [&](std::size_t i) {
            // The check happens when a text starts, so after a failure only texts not yet started
            // are skipped; texts already running finish.
            if (failure.stop.load(std::memory_order_relaxed)) return;
            const std::string_view text(texts[i] == nullptr ? "" : texts[i], lens[i]);
            if (std::int32_t rc = encode_into_arena(*handle, text, arena, spans[i]); rc != kOk) failure.record(rc, i);
        };
        if (threads == QUILLSTEM_WORKER_POOL)
            parallel_for(count, one);
        else
            for (std::size_t i = 0; i < count && !failure.stop.load(std::memory_order_relaxed); ++i) one(i);
        // encode_into_arena returns only kInvalidText or kEncodeFailed as failures, so the message
        // chooses between those two.
        if (failure.rc != kOk)
            return failed(failure.rc, "quillstem_encode_batch: text " + std::to_string(failure.index) +
                                          (failure.rc == kInvalidText
                                               ? " is not valid UTF-8"
                                               : ": normalization failed or a word cannot be segmented"));
        // offsets always holds count + 1 entries, so it has one entry even for an empty batch.
        auto* offsets = static_cast<size_t*>(std::malloc((count + 1) * sizeof(size_t)));
        if (offsets == nullptr) std::abort();
        offsets[0] = 0;
        for (std::size_t i = 0; i < count; ++i) offsets[i + 1] = offsets[i] + spans[i].size();
        const std::size_t total = offsets[count];
        std::uint32_t* ids = nullptr;
        // When every text yields nothing, ids stays NULL and no ids buffer is allocated.
        if (total != 0) {
            ids = static_cast<std::uint32_t*>(std::malloc(total * sizeof(std::uint32_t)));
            if (ids == nullptr) std::abort();
            for (std::size_t i = 0; i < count; ++i)
                if (!spans[i].empty()) std::memcpy(ids + offsets[i], spans[i].data(), spans[i].size_bytes());
        }
        *out_ids = ids;
        *out_offsets = offsets;
        return kOk;
    });
}

// Releases an offsets array from quillstem_encode_batch with std::free, the heap it was allocated
// from.
void quillstem_free_offsets(size_t* offsets, size_t count) {
    if (offsets != nullptr && count != 0) std::free(offsets);
}

}  // extern "C"
