/*
 * A small C client of the flat interface: build a tokenizer from a JSON
 * vocabulary file, encode texts to ids (one at a time and as a batch) and
 * decode them back, look tokens and ids up, export the vocabulary as GGUF
 * metadata, and release everything.
 *
 *   cc quillstem_example.c $(pkg-config --cflags --libs quillstem)
 *   ./a.out VOCAB.json TEXT...    prints each text's ids and decoded text
 *   ./a.out [VOCAB.json]          the self-check
 *
 * The self-check expects tests/data/c_abi_vocab.json; without an argument it
 * uses the same vocabulary built in. It exits with a non-zero status on any
 * unexpected result, printing quillstem_last_error() for failed calls.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillstem.h"

static const char kBuiltinVocab[] =
    "[[\"<|unk|>\", 0.0, 0], [\"<s>\", 0.0, 1], [\"</s>\", 0.0, 2], [\"\\u2581\", -3.0, 3],"
    " [\"Hello\", -2.0, 4], [\"\\u2581world\", -2.0, 5], [\"!\", -4.0, 6], [\"H\", -6.0, 7],"
    " [\"e\", -6.0, 8], [\"l\", -6.0, 9], [\"o\", -6.0, 10], [\"w\", -6.0, 11], [\"r\", -6.0, 12],"
    " [\"d\", -6.0, 13], [\"<0x3F>\", -8.0, 14]]";

/* Reads a whole file into a NUL-terminated heap string, or returns NULL. */
static char* read_file(const char* path, size_t* len) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t cap = 4096, n = 0;
    char* buf = malloc(cap);
    while (buf != NULL) {
        n += fread(buf + n, 1, cap - n - 1, f);
        if (ferror(f)) break;
        if (feof(f)) {
            buf[n] = '\0';
            fclose(f);
            *len = n;
            return buf;
        }
        char* bigger = realloc(buf, cap * 2);
        if (bigger == NULL) break;
        buf = bigger;
        cap *= 2;
    }
    free(buf);
    fclose(f);
    return NULL;
}

static int write_file(const char* path, const char* data, size_t len) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) return 0;
    int ok = fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

static uint32_t u32_at(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Encodes `text`, prints its ids and their decoded text, and compares the
   ids with `want` (n_want of them; want NULL: anything goes) and the decoded
   text with `want_text` (NULL: anything goes). */
static int show_encode(TokenizerHandle* h, const char* text, const uint32_t* want, size_t n_want,
                       const char* want_text) {
    uint32_t* ids = NULL;
    size_t count = 0;
    int32_t rc = quillstem_encode(h, text, strlen(text), &ids, &count);
    if (rc != 0) {
        printf("%-16s -> error %d: %s\n", text, (int)rc, quillstem_last_error());
        return 0;
    }
    int ok = want == NULL || (count == n_want && (n_want == 0 || memcmp(ids, want, n_want * sizeof *ids) == 0));
    printf("%-16s ->", text);
    for (size_t i = 0; i < count; ++i) printf(" %u", (unsigned)ids[i]);
    char* decoded = NULL;
    size_t decoded_len = 0;
    rc = quillstem_decode(h, ids, count, &decoded, &decoded_len);
    if (rc != 0) {
        printf(" -> decode error %d: %s", (int)rc, quillstem_last_error());
        ok = 0;
    } else {
        printf(" -> \"%s\"", decoded);
        if (want_text != NULL && (decoded_len != strlen(want_text) || memcmp(decoded, want_text, decoded_len) != 0))
            ok = 0;
    }
    printf("%s\n", ok ? "" : "   UNEXPECTED");
    quillstem_free_text(decoded);
    quillstem_free_tokens(ids, count); /* also right for NULL/0 */
    return ok;
}

/* The failures a caller can learn about: each gives its code and a reason. */
static int check_failures(TokenizerHandle* h) {
    int ok = 1;
    uint32_t* ids = NULL;
    size_t count = 0;
    if (quillstem_encode(h, "\xC3\x28", 2, &ids, &count) != -6 || ids != NULL || count != 0 ||
        strstr(quillstem_last_error(), "UTF-8") == NULL) {
        fprintf(stderr, "invalid UTF-8 was not refused\n");
        ok = 0;
    }
    static const uint32_t unknown[] = {4, 99};
    char* text = NULL;
    size_t len = 0;
    if (quillstem_decode(h, unknown, 2, &text, &len) != -8 || text != NULL || len != 0 ||
        strstr(quillstem_last_error(), "id 99") == NULL) {
        fprintf(stderr, "an unknown id was not refused\n");
        ok = 0;
    }
    if (quillstem_create("[[\"<|unk|>\", 0.0, 0],]") != NULL || strstr(quillstem_last_error(), "line 1") == NULL) {
        fprintf(stderr, "malformed JSON was not refused with its position\n");
        ok = 0;
    }
    printf("refused as expected: %s\n", quillstem_last_error());
    return ok;
}

/* Vocabulary access: the size and two tokens. */
static int check_vocab(TokenizerHandle* h) {
    const char* token = NULL;
    size_t len = 0;
    int ok = quillstem_vocab_size(h) == 15;
    ok &= quillstem_id_to_token(h, 4, &token, &len) == 0 && len == 5 && memcmp(token, "Hello", 5) == 0;
    ok &= quillstem_id_to_token(h, 15, &token, &len) == -8 && token == NULL;
    printf("vocabulary: %zu tokens%s\n", quillstem_vocab_size(h), ok ? "" : "   UNEXPECTED");
    return ok;
}

/* token -> id, and the library's version against the header's. */
static int check_lookup(TokenizerHandle* h) {
    uint32_t id = 0;
    int ok = quillstem_token_to_id(h, "Hello", 5, &id) == 0 && id == 4;
    ok &= quillstem_token_to_id(h, "\xE2\x96\x81world", 8, &id) == 0 && id == 5;
    ok &= quillstem_token_to_id(h, "Hell", 4, &id) == -8 && id == 0xFFFFFFFFu;
    ok &= strcmp(quillstem_version(), QUILLSTEM_VERSION_STRING) == 0;
    printf("version %s, token_to_id(\"Hello\") = 4%s\n", quillstem_version(), ok ? "" : "   UNEXPECTED");
    return ok;
}

/* Three texts in one call, on the calling thread and on the library's pool:
   the same ids as three quillstem_encode calls, in input order. */
static int check_batch(TokenizerHandle* h) {
    const char* texts[] = {"Hello world!", "", "Hello? \xC3\xA9"};
    const size_t lens[] = {12, 0, 9};
    static const uint32_t want[] = {4, 5, 6, 4, 14, 3, 0, 0};
    static const size_t want_offsets[] = {0, 3, 3, 8};
    int ok = 1;
    for (int pool = 0; pool < 2; ++pool) {
        uint32_t* ids = NULL;
        size_t* offsets = NULL;
        int32_t rc = quillstem_encode_batch(h, texts, lens, 3, pool ? QUILLSTEM_WORKER_POOL : QUILLSTEM_CALLING_THREAD,
                                            &ids, &offsets);
        ok &= rc == 0 && memcmp(offsets, want_offsets, sizeof want_offsets) == 0 &&
              memcmp(ids, want, sizeof want) == 0;
        if (rc == 0) {
            quillstem_free_tokens(ids, offsets[3]);
            quillstem_free_offsets(offsets, 4);
        }
    }
    /* One bad text fails the whole batch and names it. */
    const char* bad[] = {"Hello", "\xC3\x28"};
    const size_t bad_lens[] = {5, 2};
    uint32_t* ids = NULL;
    size_t* offsets = NULL;
    ok &= quillstem_encode_batch(h, bad, bad_lens, 2, QUILLSTEM_WORKER_POOL, &ids, &offsets) == -6 && ids == NULL &&
          offsets == NULL && strstr(quillstem_last_error(), "text 1") != NULL;
    printf("batch of 3: 8 ids%s\n", ok ? "" : "   UNEXPECTED");
    return ok;
}

int main(int argc, char** argv) {
    char path[4096];
    char* json = NULL;
    size_t json_len = 0;
    int wrote_temp = 0;
    if (argc > 1) {
        snprintf(path, sizeof path, "%s", argv[1]);
    } else {
        /* Handles and the export read a file, so the built-in vocabulary goes to one. */
        snprintf(path, sizeof path, "quillstem_example_vocab.json");
        if (!write_file(path, kBuiltinVocab, sizeof kBuiltinVocab - 1)) {
            fprintf(stderr, "cannot write %s\n", path);
            return 1;
        }
        wrote_temp = 1;
    }

    TokenizerHandle* h = quillstem_create_from_file(path);
    if (h == NULL) {
        fprintf(stderr, "%s\n", quillstem_last_error());
        if (wrote_temp) remove(path);
        return 1;
    }
    if (argc > 2) {
        /* Texts given: show them and stop. */
        int ok = 1;
        for (int i = 2; i < argc; ++i) ok &= show_encode(h, argv[i], NULL, 0, NULL);
        quillstem_destroy(h);
        return ok ? 0 : 1;
    }

    int ok = 1;
    /* "Hello world!" normalizes to "Hello\u2581world!": three words. */
    static const uint32_t hello[] = {4, 5, 6};
    /* "?" is the byte token <0x3F>; the two bytes of "é" have no token with
       an id, so each becomes the unknown id 0, which decodes as "<|unk|>". */
    static const uint32_t bytes[] = {4, 14, 3, 0, 0};
    ok &= show_encode(h, "Hello world!", hello, 3, "Hello world!");
    ok &= show_encode(h, "Hello? \xC3\xA9", bytes, 5, "Hello? <|unk|><|unk|>");
    ok &= show_encode(h, "", NULL, 0, "");
    ok &= check_vocab(h);
    ok &= check_lookup(h);
    ok &= check_batch(h);
    ok &= check_failures(h);
    quillstem_destroy(h);

    /* The same vocabulary given as JSON text. */
    json = read_file(path, &json_len);
    TokenizerHandle* from_text = json != NULL ? quillstem_create(json) : NULL;
    if (from_text == NULL) {
        fprintf(stderr, "quillstem_create failed: %s\n", quillstem_last_error());
        ok = 0;
    } else {
        ok &= show_encode(from_text, "Hello world!", hello, 3, "Hello world!");
        quillstem_destroy(from_text);
    }

    uint8_t* gguf = NULL;
    size_t gguf_len = 0;
    int32_t rc = quillstem_export_gguf_vocab(path, &gguf, &gguf_len);
    if (rc != 0) {
        fprintf(stderr, "quillstem_export_gguf_vocab failed with %d: %s\n", (int)rc, quillstem_last_error());
        ok = 0;
    } else {
        /* 15 tokens of 44 bytes in all: 388 + 16 * 15 + 44 bytes. The last
           four values are the bos, eos, unknown and padding ids. */
        size_t n = gguf_len;
        int stream_ok = n == 388 + 16 * 15 + 44 && memcmp(gguf, "GGUF", 4) == 0 && u32_at(gguf + 4) == 3 &&
                        u32_at(gguf + n - 141) == 1 && u32_at(gguf + n - 98) == 2 && u32_at(gguf + n - 51) == 0 &&
                        u32_at(gguf + n - 4) == 0xFFFFFFFFu;
        printf("GGUF vocabulary: %zu bytes%s\n", n, stream_ok ? "" : "   UNEXPECTED");
        ok &= stream_ok;
        quillstem_free_buffer(gguf, gguf_len);
    }

    if (wrote_temp) remove(path);
    free(json);
    return ok ? 0 : 1;
}
