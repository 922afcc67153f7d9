/*
 * QuillStem flat C interface.
 *
 * Plain C types and the C calling convention; valid C11 and C++.
 *
 * Result codes (int32_t): 0 success; -1 a required pointer argument is null;
 * -2 the path is not valid UTF-8; -3 the file cannot be read, is not a
 * regular file, is larger than 1 GiB or is not valid UTF-8; -4 the file is
 * not an acceptable vocabulary; -5 an argument is out of its range; -6 the
 * text is not valid UTF-8; -7
 * normalization failed or a word cannot be segmented; -8 an id is not in the
 * vocabulary.
 *
 * Failure reasons: every failing call (a negative code, a NULL handle from
 * quillstem_create or quillstem_create_from_file, 0 from quillstem_vocab_size
 * with a NULL handle) records a message, read with quillstem_last_error on
 * the same thread. Successful calls leave it as it was.
 *
 * Ownership: a handle from quillstem_create is released with
 * quillstem_destroy. An id array from quillstem_encode is released with
 * quillstem_free_tokens(ids, count); a buffer from
 * quillstem_export_gguf_vocab with quillstem_free_buffer(buf, len). Empty
 * results come back as NULL with length 0, so passing back exactly what was
 * received is always correct. Everything is allocated from the C heap.
 * The exception is decoded text: quillstem_decode always gives a
 * NUL-terminated buffer (also for no text), released with
 * quillstem_free_text. Tokens from quillstem_id_to_token are borrowed from
 * the handle and live as long as it does.
 *
 * Threads: quillstem_encode, quillstem_encode_batch, quillstem_decode,
 * quillstem_vocab_size, quillstem_id_to_token and quillstem_token_to_id may
 * run on many threads with one handle at once;
 * quillstem_destroy must not overlap any other call on the same handle.
 */
#ifndef QUILLSTEM_H
#define QUILLSTEM_H

#include <stddef.h>
#include <stdint.h>

#include "quillstem_version.h"

/* Exported while the library itself is built (QUILLSTEM_BUILDING); a plain
   declaration for its users, static or shared (on Windows a DLL import unless
   QUILLSTEM_STATIC is defined). */
#if defined(_WIN32)
#if defined(QUILLSTEM_BUILDING)
#define QUILLSTEM_API __declspec(dllexport)
#elif defined(QUILLSTEM_STATIC)
#define QUILLSTEM_API
#else
#define QUILLSTEM_API __declspec(dllimport)
#endif
#elif defined(QUILLSTEM_BUILDING)
#define QUILLSTEM_API __attribute__((visibility("default")))
#else
#define QUILLSTEM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque tokenizer handle. */
typedef struct TokenizerHandle TokenizerHandle;

/*
 * Builds a handle from a NUL-terminated UTF-8 JSON vocabulary of the form
 * [[token, score, id], ...]: exactly three values per entry, a non-empty
 * string token, any JSON number as score (its log probability; an integer
 * beyond 64 bits becomes the nearest double, a number beyond the double
 * range is refused), an integer
 * id written without fraction or exponent; the ids are exactly 0..n-1 and a
 * token "<|unk|>" is present (the last one gives the handle's unknown id).
 * Only whitespace may surround the array. Returns NULL on any failure
 * (quillstem_last_error says why: the byte, line and column of malformed
 * JSON, the entry at fault, a byte order mark, a missing "<|unk|>").
 */
QUILLSTEM_API TokenizerHandle* quillstem_create(const char* vocab_json);

/* Releases a handle and everything it owns. NULL does nothing. */
QUILLSTEM_API void quillstem_destroy(TokenizerHandle* handle);

/*
 * Encodes `len` bytes of UTF-8 text (NUL is an ordinary character) to token
 * ids: NFKC normalization with spaces as U+2581, the full pre-tokenizer
 * pattern, cached Viterbi segmentation with byte fallback; tokens without an
 * id (byte tokens missing from the vocabulary) give the unknown id. On
 * success *out_ids receives an array of *out_count ids (NULL and 0 for no
 * ids). Returns 0, -1, -6 or -7; on failure *out_ids is NULL and *out_count
 * is 0 (unless an out-pointer itself is NULL).
 */
QUILLSTEM_API int32_t quillstem_encode(TokenizerHandle* handle, const char* text, size_t len, uint32_t** out_ids,
                                       size_t* out_count);

/*
 * Reads the vocabulary file at `path` (JSON [[token, score(, id)], ...] or
 * {"vocab": [...]}; a missing id is the entry's position; after sorting by
 * id the ids must be exactly 0..n-1) and returns a GGUF v3 stream without
 * tensors holding its tokenizer metadata: tokens, scores as 32-bit floats,
 * token types and the bos/eos/unknown/padding ids (0xFFFFFFFF when absent).
 * Only a regular file of at most 1 GiB (2^30 bytes) is read: a directory,
 * a device such as /dev/zero, a FIFO or socket (the call never waits for a
 * writer) and a larger file give -3 without reading.
 * Returns 0, -1, -2, -3 or -4; the out-values are untouched on failure.
 */
QUILLSTEM_API int32_t quillstem_export_gguf_vocab(const char* path, uint8_t** out_buf, size_t* out_len);

/* Release functions: they free only a non-NULL pointer with a non-zero length. */
QUILLSTEM_API void quillstem_free_tokens(uint32_t* ids, size_t count);
QUILLSTEM_API void quillstem_free_buffer(uint8_t* buf, size_t len);

/*
 * The reason of the calling thread's last failure as NUL-terminated UTF-8
 * naming the function ("" before any failure). The text belongs to the
 * library and stays valid until the next failing call on the same thread.
 */
QUILLSTEM_API const char* quillstem_last_error(void);

/*
 * Builds a handle from the vocabulary file at `path` (the format of
 * quillstem_create). Only a regular file of at most 1 GiB is read; anything
 * else (a directory, a pipe, a device) is refused without reading. Returns
 * NULL on any failure; quillstem_last_error names the file and the fault.
 */
QUILLSTEM_API TokenizerHandle* quillstem_create_from_file(const char* path);

/*
 * Decodes `count` token ids to UTF-8 text: the tokens joined, each run of
 * byte tokens "<0xNN>" assembled into bytes and read as UTF-8 (an ill-formed
 * sequence becomes U+FFFD), U+2581 turned back into a space, and the escapes
 * of a literal U+2581 (U+E000 U+E001) and U+E000 (U+E000 U+E000) undone. So
 * decoding the ids of quillstem_encode gives its normalized text back.
 * `ids` may be NULL when `count` is 0. On success *out_text receives a
 * NUL-terminated buffer of *out_len bytes before the NUL (text may itself
 * hold NUL characters); release it with quillstem_free_text. Returns 0, -1
 * or -8 (an id the vocabulary lacks; the message names it); on failure
 * *out_text is NULL and *out_len is 0 (unless an out-pointer is NULL).
 */
QUILLSTEM_API int32_t quillstem_decode(TokenizerHandle* handle, const uint32_t* ids, size_t count, char** out_text,
                                       size_t* out_len);

/* Releases text from quillstem_decode. NULL does nothing. */
QUILLSTEM_API void quillstem_free_text(char* text);

/* The number of ids in the vocabulary (its ids are 0 to size-1); 0 for NULL. */
QUILLSTEM_API size_t quillstem_vocab_size(const TokenizerHandle* handle);

/*
 * The token of `id`: *out_token receives the handle's own NUL-terminated
 * copy (valid until quillstem_destroy; do not free it) and *out_len its
 * length in bytes. Returns 0, -1 or -8; on failure *out_token is NULL and
 * *out_len is 0 (unless an out-pointer is NULL).
 */
QUILLSTEM_API int32_t quillstem_id_to_token(const TokenizerHandle* handle, uint32_t id, const char** out_token,
                                            size_t* out_len);

/*
 * The library's version as "MAJOR.MINOR.PATCH": the version of the library
 * actually loaded, which QUILLSTEM_VERSION_STRING (the header compiled
 * against) may differ from. Static storage; never NULL.
 */
QUILLSTEM_API const char* quillstem_version(void);

/*
 * The id of the token `token` (`len` bytes of UTF-8, compared byte for byte,
 * no normalization). *out_id receives the id; a token the vocabulary lacks
 * gives -8 with *out_id left at 0xFFFFFFFF (the unknown id is not
 * substituted). Returns 0, -1 (handle, token or out_id NULL) or -8. Safe
 * from many threads on one handle.
 */
QUILLSTEM_API int32_t quillstem_token_to_id(const TokenizerHandle* handle, const char* token, size_t len,
                                            uint32_t* out_id);

/* How quillstem_encode_batch spreads its texts over threads (its `threads`
   argument, an int32_t so that any value a caller passes is defined). */
typedef enum QuillstemThreads {
    /* Only the calling thread encodes: for callers that run their own threads
       (each may call with its own part of the texts on the same handle). */
    QUILLSTEM_CALLING_THREAD = 0,
    /* The library's process-wide worker pool with the calling thread helping:
       one worker per processor this process may use, or QUILLSTEM_NUM_THREADS
       from the environment; a child process after fork() gets a fresh pool. */
    QUILLSTEM_WORKER_POOL = 1
} QuillstemThreads;

/*
 * Encodes `count` texts as quillstem_encode does, one after the other on the
 * calling thread or spread over the library's worker pool (`threads`).
 * Text i is texts[i], lens[i] bytes of UTF-8 (NUL an ordinary character;
 * texts[i] may be NULL only when lens[i] is 0).
 *
 * The ids come back in one array, in input order: on success *out_ids
 * receives all ids (NULL when there are none) and *out_offsets an array of
 * count + 1 offsets; the ids of text i are out_ids[offsets[i]] to
 * out_ids[offsets[i + 1] - 1], and offsets[count] is the total. Release them
 * with quillstem_free_tokens(ids, offsets[count]) and
 * quillstem_free_offsets(offsets, count + 1). `count` may be 0: then
 * *out_ids is NULL and *out_offsets holds the single offset 0.
 *
 * Memory: besides the results (4 bytes per id, 8 per offset; a text gives at
 * most one id per byte of its normalized form), while the call runs it holds
 * each finished text's ids once more, 16 bytes per text, and each encoding
 * thread its scratch space (proportional to the longest word it meets): at
 * most about twice the result plus one text's working set per thread.
 * Time: linear in the total text, divided over the threads.
 *
 * Returns 0; -1 (handle, texts, lens or an out-pointer NULL, or texts[i]
 * NULL with a non-zero length); -5 (`threads` not one of the values above);
 * -6 a text is not valid UTF-8, -7 a text cannot be encoded (the message
 * of quillstem_last_error names the index of a failing text). On failure
 * nothing is returned: *out_ids and *out_offsets are NULL (unless an
 * out-pointer is itself NULL).
 */
QUILLSTEM_API int32_t quillstem_encode_batch(TokenizerHandle* handle, const char* const* texts, const size_t* lens,
                                             size_t count, int32_t threads, uint32_t** out_ids,
                                             size_t** out_offsets);

/* Releases offsets from quillstem_encode_batch; NULL does nothing. */
QUILLSTEM_API void quillstem_free_offsets(size_t* offsets, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* QUILLSTEM_H */
