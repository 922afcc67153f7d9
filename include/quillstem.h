/*
 * QuillStem flat C interface.
 *
 * Plain C types and the C calling convention; valid C11 and C++.
 *
 * Result codes (int32_t): 0 success; -1 a required pointer argument is null;
 * -2 the path is not valid UTF-8; -3 the file cannot be read, is not a
 * regular file, is larger than 1 GiB or is not valid UTF-8; -4 the file is not an acceptable vocabulary; -6 the text is not
 * valid UTF-8; -7 normalization failed or a word cannot be segmented.
 *
 * Ownership: a handle from quillstem_create is released with
 * quillstem_destroy. An id array from quillstem_encode is released with
 * quillstem_free_tokens(ids, count); a buffer from
 * quillstem_export_gguf_vocab with quillstem_free_buffer(buf, len). Empty
 * results come back as NULL with length 0, so passing back exactly what was
 * received is always correct. Everything is allocated from the C heap.
 *
 * Threads: quillstem_encode may run on many threads with one handle at once;
 * quillstem_destroy must not overlap any other call on the same handle.
 */
#ifndef QUILLSTEM_H
#define QUILLSTEM_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QUILLSTEM_API __declspec(dllexport)
#else
#define QUILLSTEM_API __attribute__((visibility("default")))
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
 * Only whitespace may surround the array. Returns NULL on any failure.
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
QUILLSTEM_API int32_t quillstem_encode(TokenizerHandle* handle, const char* text, size_t len,
                                       uint32_t** out_ids, size_t* out_count);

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

#ifdef __cplusplus
}
#endif

#endif /* QUILLSTEM_H */
