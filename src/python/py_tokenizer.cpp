// The FastTokenizer class: construction, encoding, decoding, files, n-best and sampling, pickling.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "batch_input.hpp"
#include "batch_lists.hpp"
#include "c_api/atomic_file.hpp"
#include "c_api/vocab_file.hpp"
#include "c_api/vocab_json.hpp"
#include "c_api/vocab_json_writer.hpp"
#include "encode/segmentations.hpp"
#include "encode/tokenizer_core.hpp"
#include "id_arena.hpp"
#include "id_objects.hpp"
#include "native_buffer.hpp"
#include "registry.hpp"
#include "text/utf8.hpp"
#include "token_strs.hpp"
#include "worker_pool.hpp"

namespace quillstem::py {
namespace {

// The instance layout. core, ids and strs are owned by the object: they are released from
// unique_ptrs in new_tokenizer and freed in tok_dealloc. borrow is constructed in place because
// tp_alloc hands back raw memory. Every method reaches the core through a shared or exclusive
// borrow of it.
struct TokenizerObject {
    PyObject_HEAD BorrowCounter borrow;
    TokenizerCore* core;
    IdObjects* ids;
    TokenStrs* strs;
};

// The cast holds because the PyObject_HEAD is the first member. It is only valid for objects of
// this type or its subclasses.
TokenizerObject* self_of(PyObject* self) { return reinterpret_cast<TokenizerObject*>(self); }

// ---- vocabulary conversion ------------------------------------------------------

// One (token, log_p, token_id) tuple.
VocabEntry to_vocab_entry(PyObject* item, const char* name) {
    // PyTuple_Check also takes tuple subclasses such as namedtuples. Lists and other sequences are
    // refused with a TypeError naming the argument.
    if (!PyTuple_Check(item))
        raise_with_note(PyExc_TypeError, "'" + type_name(item) + "' object is not an instance of 'tuple'", name);
    Py_ssize_t n = PyTuple_Size(item);
    // The tuple must have exactly three items; a 2-tuple raises a ValueError saying it got length
    // 2.
    if (n != 3)
        raise_with_note(PyExc_ValueError, "expected tuple of length 3, but got tuple of length " + std::to_string(n),
                        name);
    VocabEntry e;
    // to_text yields a view into the item's string, so it is copied into an owned std::string
    // before the item can be released.
    e.token = std::string(to_text(PyTuple_GetItem(item, 0), name));
    e.log_p = to_real(PyTuple_GetItem(item, 1), name);
    // The id must fit an unsigned 32-bit value; to_u32 applies that range check.
    e.token_id = to_u32(PyTuple_GetItem(item, 2), name);
    return e;
}

// A sequence (never a str) of vocabulary tuples, read from start to end. The
// token texts are copied: items of a lazy sequence may die as soon as read.
std::vector<VocabEntry> to_vocab(PyObject* o, const char* name) {
    // A str is a sequence, but it would iterate as single characters, so it is refused up front.
    if (PyUnicode_Check(o)) raise_with_note(PyExc_TypeError, "a string cannot be taken as a sequence", name);
    if (!PySequence_Check(o))
        raise_with_note(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of 'Sequence'", name);
    std::vector<VocabEntry> out;
    // The size of a list or tuple is known without calling into Python.
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) out.reserve(static_cast<std::size_t>(PyObject_Size(o)));
    Ref it(PyObject_GetIter(o));
    // A failed iter() keeps Python's own error and raises it against the argument name.
    if (!it) raise_pending(name);
    for (;;) {
        // PyIter_Next returns null both at the end and on an error. PyErr_Occurred below tells the
        // two apart.
        Ref item(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) raise_pending(name);
            break;
        }
        out.push_back(to_vocab_entry(item.get(), name));
    }
    return out;
}

// ---- construction and lifetime ---------------------------------------------------

// A new FastTokenizer object of `type` over a tokenizer built from `vocab`.
Ref new_tokenizer(PyTypeObject* type, const std::vector<VocabEntry>& vocab, char32_t space_char, bool byte_fallback) {
    // The three parts stay in unique_ptrs until the object exists, so a failing load_vocab or a
    // failing tp_alloc frees all of them.
    auto core = std::make_unique<TokenizerCore>();
    auto ids = std::make_unique<IdObjects>();
    auto strs = std::make_unique<TokenStrs>();
    core->space_char = space_char;
    core->byte_fallback = byte_fallback;
    // A reserved space_char is accepted here; every encode refuses it.
    unwrap(core->load_vocab(vocab));
    ids->prefill(vocab);

    // The allocator is looked up through the type's own tp_alloc slot, so a subclass is allocated
    // as that subclass and at its own size.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref obj = own(alloc(type, 0));
    auto* t = self_of(obj.get());
    // Placement new, because the allocator returns memory with no constructed C++ members.
    new (&t->borrow) BorrowCounter();
    // From here on the object owns the three parts, and tok_dealloc frees them.
    t->core = core.release();
    t->ids = ids.release();
    t->strs = strs.release();
    return obj;
}

// Every argument is optional (0 required). This is also the entry point _rebuild_fast_tokenizer
// forwards pickled arguments to.
PyObject* tok_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("FastTokenizer", {"vocab", "space_char", "byte_fallback"}, 0, args, kwargs);
        std::vector<VocabEntry> vocab;
        // A None vocab builds a tokenizer over an empty vocabulary.
        if (!a.is_none(0)) vocab = to_vocab(a[0], a.name(0));
        // The defaults are kMetaspace for space_char and true for byte_fallback, matching the
        // class's text signature.
        const char32_t space_char = char_arg(a, 1, kMetaspace);
        const bool byte_fallback = flag_arg(a, 2, true);
        return new_tokenizer(type, vocab, space_char, byte_fallback).release();
    });
}

// This replaces the vocabulary in place under an exclusive borrow, so no shared-borrow method runs
// against the core meanwhile.
PyObject* tok_from_vocab(PyObject* self, PyObject* args, PyObject* kwargs) {
    return exclusive_method(self_of(self), "FastTokenizer.from_vocab", {"vocab"}, 1, args, kwargs,
                            [&](const Args& a, auto* t) -> PyObject* {
                                // None is refused like any other non-sequence; the old trie stays.
                                std::vector<VocabEntry> vocab = to_vocab(a[0], a.name(0));
                                // load_vocab runs first, so a rejected vocabulary raises before
                                // the id objects or the cached strings are touched.
                                unwrap(t->core->load_vocab(vocab));
                                t->ids->prefill(vocab);
                                // The cached token strings came from the old vocabulary and would
                                // be stale, so they are dropped.
                                t->strs->clear();
                                return none();
                            });
}

// ---- encoding --------------------------------------------------------------------------

using Ids = std::vector<std::uint32_t>;
using IdSpan = std::span<const std::uint32_t>;

// What a text's encode gives the list maker, per kind: tokens as pieces of
// their own; ids in a buffer lent to the call (one text) or in the batch's
// arena (a whole batch).
Result<TokenPieces> tokens_of(const TokenizerCore& core, std::string_view text, IdArena*) {
    // Token pieces own their data, so the arena is ignored here.
    return core.encode_pieces(text);
}

// A buffer for one text's ids, taken from the calling thread for as long as
// this object lives and given back afterwards: the thread keeps one buffer
// between texts, so that a text costs no allocation. Making the result list
// can run Python code (the collector, finalizers) that encodes again on this
// thread; that call finds the thread's slot empty and gets a buffer of its
// own, so the ids read here are never cleared or moved underneath.
class LentIds {
public:
    // The thread's slot is left empty while this object holds the buffer. A nested encode on the
    // same thread therefore starts from an empty vector instead of sharing this one.
    LentIds() noexcept : ids_(std::exchange(slot(), Ids())) {}
    // The source is left empty (capacity 0), so its destructor gives nothing back to the slot.
    LentIds(LentIds&& o) noexcept : ids_(std::move(o.ids_)) { o.ids_ = Ids(); }
    LentIds& operator=(LentIds&&) = delete;
    ~LentIds() {
        // A long text's buffer is let go; an empty one (moved from) has
        // nothing to give back.
        if (ids_.capacity() == 0 || ids_.capacity() > kKeptIds) return;
        ids_.clear();
        // Only the larger buffer is kept. If a nested call left a 64-id buffer in the slot and
        // this one holds 1024, they swap, and the 64-id buffer is freed with ids_.
        if (slot().capacity() < ids_.capacity()) slot().swap(ids_);
    }
    Ids& ids() noexcept { return ids_; }
    const Ids& ids() const noexcept { return ids_; }

private:
    // 65536 ids, that is 256 KiB of uint32 per thread at most.
    static constexpr std::size_t kKeptIds = std::size_t{1} << 16;
    static Ids& slot() noexcept {
        // One buffer per thread, pool workers included, so lending and returning need no lock.
        thread_local Ids buffer;
        return buffer;
    }
    Ids ids_;
};

// The LentIds itself is returned, so the buffer stays lent until the caller's result dies, which
// is after the list has been built from it.
Result<LentIds> ids_of_text(const TokenizerCore& core, std::string_view text, IdArena*) {
    LentIds lent;
    // On error, lent is destroyed here and its buffer goes back to the thread's slot.
    if (Status st = core.encode_ids_into(text, lent.ids()); !st) return std::unexpected(std::move(st.error()));
    return lent;
}

// Used for batches. The ids are copied into the arena, so the lent buffer can go back to the
// thread when this returns while the span stays valid as long as the arena.
Result<IdSpan> ids_into_arena(const TokenizerCore& core, std::string_view text, IdArena* arena) {
    LentIds lent;
    if (Status st = core.encode_ids_into(text, lent.ids()); !st) return std::unexpected(std::move(st.error()));
    return arena->add(lent.ids());
}

// These three adapters turn each Encode's result type into a Python list, so the encode templates
// can pair an encoder with the matching adapter.
Ref tokens_to_list(TokenizerObject* t, const TokenPieces& tokens) { return t->strs->list(tokens); }
Ref lent_ids_to_list(TokenizerObject* t, const LentIds& lent) { return t->ids->list(lent.ids()); }
Ref arena_ids_to_list(TokenizerObject* t, IdSpan ids) { return t->ids->list(ids); }

// encode / encode_ids: on the calling thread with the interpreter lock held.
// A METH_FASTCALL method: the call most often made, once per text, builds
// no argument tuple.
template <auto Encode, auto ToList>
PyObject* encode_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* fname) {
    // The work runs in guarded, so a C++ exception from any step leaves as a Python error rather
    // than crossing into the interpreter.
    return guarded([&]() -> PyObject* {
        Args a(fname, {"text"}, 1, args, nargs, kwnames);
        auto* t = self_of(self);
        // The shared borrow is held across both the encode and the list building, that is, for as
        // long as the core's data is read.
        SharedBorrow borrow(t->borrow);
        // The view points into the argument's string, which the call's arguments keep alive.
        std::string_view text = to_text(a[0], a.name(0));
        // A null arena: the single-text encoders ignore it.
        auto result = unwrap(Encode(*t->core, text, nullptr));
        // The result, and with it any lent buffer, lives until the list is made, so ToList reads
        // ids that nothing else can clear.
        return ToList(t, result).release();
    });
}

// encode_batch / encode_ids_batch: always on the pool, lock released.
template <auto Encode, auto ToList>
PyObject* encode_many(PyObject* self, PyObject* args, PyObject* kwargs, const char* fname) {
    return shared_method(self_of(self), fname, {"texts"}, 1, args, kwargs, [&](const Args& a, auto* t) -> PyObject* {
        // The strings are only borrowed as views of the caller's objects. The batch stays alive
        // for the whole call.
        BorrowedBatch batch = unwrap(extract_borrowed_strings(a[0]));
        const TokenizerCore& core = *t->core;
        // One arena for the whole batch. The spans handed to arena_ids_to_list stay valid until
        // every list has been built.
        IdArena arena;
        // batch_lists calls the first lambda for each index and the second on each result, giving
        // one list per text in input order.
        return batch_lists(
                   batch.views.size(), [&](std::size_t i) { return Encode(core, batch.views[i], &arena); },
                   [&](auto& result) { return ToList(t, result); })
            .release();
    });
}

// Tokens for one text, through the METH_FASTCALL path.
PyObject* tok_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return encode_one<tokens_of, tokens_to_list>(self, args, nargs, kwnames, "FastTokenizer.encode");
}
// Ids for one text. The LentIds result keeps the thread buffer until the list is built.
PyObject* tok_encode_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return encode_one<ids_of_text, lent_ids_to_list>(self, args, nargs, kwnames, "FastTokenizer.encode_ids");
}
// For token batches the arena goes unused, since each piece result owns its data.
PyObject* tok_encode_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return encode_many<tokens_of, tokens_to_list>(self, args, kwargs, "FastTokenizer.encode_batch");
}
// Ids batches go through the arena because a thread buffer lent on a pool worker is given back as
// each text finishes.
PyObject* tok_encode_ids_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return encode_many<ids_into_arena, arena_ids_to_list>(self, args, kwargs, "FastTokenizer.encode_ids_batch");
}

// ---- decoding, files, n-best and sampling -------------------------------------------

// A sequence of ids (never a str or bytes, nor a dict, set or iterator, which
// are not sequences), read out whole before anything else runs. Anything that
// is not an int (by __index__) is a TypeError; an int that cannot be an id
// names itself as absent from the vocabulary.
std::vector<std::uint32_t> to_ids(PyObject* o, const char* name) {
    // bytes and bytearray are sequences of ints, but they are refused so raw bytes are not taken
    // for ids.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
        raise_with_note(PyExc_TypeError, "'" + type_name(o) + "' object is not a sequence of ids", name);
    std::vector<std::uint32_t> out;
    auto add = [&](PyObject* item) {
        // An exact int needs no __index__ call.
        Ref index = PyLong_CheckExact(item) ? Ref((Py_INCREF(item), item)) : Ref(PyNumber_Index(item));
        if (!index) {
            // The original error (usually a TypeError from __index__) is replaced by one naming
            // the offending item's type.
            PyErr_Clear();
            raise_with_note(PyExc_TypeError, "ids must be ints, not '" + type_name(item) + "'", name);
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) raise_pending(name);
        // Valid ids are 0 to 4294967295. For example, -1 or 2**32 raises ValueError "id -1 is not
        // in the vocabulary", and 2**100 takes the overflow branch with the same message.
        if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
            // The number is printed through str(), so an int too large for long long still appears
            // in full in the message.
            Ref text(PyObject_Str(index.get()));
            Py_ssize_t len = 0;
            const char* digits = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
            // If str() or the UTF-8 read fails, that pending error is raised instead of the
            // ValueError.
            if (digits == nullptr) raise_pending(name);
            raise_with_note(PyExc_ValueError,
                            "id " + std::string(digits, static_cast<std::size_t>(len)) + " is not in the vocabulary",
                            name);
        }
        out.push_back(static_cast<std::uint32_t>(v));
    };
    if (PyList_CheckExact(o)) {
        // Items are read by index: converting an int runs no Python code
        // that could change the list, and __index__ (which could) re-reads the size.
        for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
            // PyList_GetItem returns a borrowed reference, which is turned into an owned one right
            // after.
            PyObject* item = PyList_GetItem(o, i);
            if (item == nullptr) raise_pending(name);
            Py_INCREF(item);
            Ref held(item);  // __index__ may drop the list's reference
            add(item);
        }
        return out;
    }
    // Tuples and other sequences are read through the iterator protocol.
    Ref it(PyObject_GetIter(o));
    if (!it) raise_pending(name);
    // Only an exact tuple has its size reserved; an exact list has already returned above.
    if (PyTuple_CheckExact(o)) out.reserve(static_cast<std::size_t>(PyObject_Size(o)));
    for (;;) {
        Ref item(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) raise_pending(name);
            break;
        }
        add(item.get());
    }
    return out;
}

// A size-like int, saturated to the int64 range so that the core's range
// check reports any value out of it.
std::int64_t to_count(PyObject* o, const char* name) {
    // __index__ is used, so floats are refused while int-like objects such as numpy integers are
    // taken.
    Ref index(PyNumber_Index(o));
    if (!index) raise_pending(name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) raise_pending(name);
    // For example, 2**70 becomes INT64_MAX and -2**70 becomes INT64_MIN, so the caller's range
    // check rejects it rather than seeing a wrapped value.
    if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;
    return v;
}

// The ids are read out whole before decoding. An unknown id makes core->decode fail, and unwrap
// raises it.
PyObject* tok_decode(PyObject* self, PyObject* args, PyObject* kwargs) {
    return shared_method(self_of(self), "FastTokenizer.decode", {"ids"}, 1, args, kwargs,
                         [&](const Args& a, auto* t) -> PyObject* {
                             const std::vector<std::uint32_t> ids = to_ids(a[0], a.name(0));
                             const std::string text = unwrap(t->core->decode(ids));
                             return new_str(text).release();
                         });
}

PyObject* tok_decode_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return shared_method(self_of(self), "FastTokenizer.decode_batch", {"batch"}, 1, args, kwargs,
                         [&](const Args& a, auto* t) -> PyObject* {
                             PyObject* outer = a[0];
                             // str and bytes are refused at the outer level even though they are
                             // sequences.
                             if (PyUnicode_Check(outer) || PyBytes_Check(outer) || !PySequence_Check(outer))
                                 raise_with_note(PyExc_TypeError,
                                                 "'" + type_name(outer) + "' object is not a sequence of id sequences",
                                                 a.name(0));
                             // Every id list is read out before the pool starts.
                             std::vector<std::vector<std::uint32_t>> batch;
                             Ref it(PyObject_GetIter(outer));
                             if (!it) raise_pending(a.name(0));
                             for (;;) {
                                 Ref item(PyIter_Next(it.get()));
                                 if (!item) {
                                     if (PyErr_Occurred()) raise_pending(a.name(0));
                                     break;
                                 }
                                 // Each inner sequence goes through to_ids, so one bad item raises
                                 // before anything is decoded.
                                 batch.push_back(to_ids(item.get(), a.name(0)));
                             }
                             // A plain reference to the core for the pool lambdas, which run
                             // without the interpreter lock.
                             const TokenizerCore& core = *t->core;
                             return batch_lists(
                                        batch.size(), [&](std::size_t i) { return core.decode(batch[i]); },
                                        [&](const std::string& text) { return new_str(text); })
                                 .release();
                         });
}

// Raises the OSError a failed read calls for (errno-based subclasses such as
// FileNotFoundError come from OSError's own constructor).
[[noreturn]] void raise_file_error(const FileError& e, PyObject* path) {
    // OSError called as (errno, strerror, filename) picks the errno subclass itself, for example
    // ENOENT becomes FileNotFoundError. Without an errno, only the message is given.
    Ref exc =
        e.error_number != 0
            ? own(PyObject_CallFunction(PyExc_OSError, "isO", e.error_number, std::strerror(e.error_number), path))
            : own(PyObject_CallFunction(PyExc_OSError, "s", e.message.c_str()));
    // The error is raised under its actual type (the subclass), not under OSError.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw PythonError{};
}

// A path argument (str, bytes or os.PathLike) as the bytes the system calls
// take; `shown` keeps the object that an OSError names.
std::string to_fs_path(PyObject* o, const char* name, Ref& shown) {
    // PyOS_FSPath accepts str, bytes and os.PathLike and returns a str or a bytes, which is kept
    // in shown for error messages.
    shown = Ref(PyOS_FSPath(o));
    if (!shown) raise_pending(name);
    Ref encoded =
        PyUnicode_Check(shown.get()) ? Ref(PyUnicode_EncodeFSDefault(shown.get())) : Ref(Py_NewRef(shown.get()));
    if (!encoded) raise_pending(name);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) throw PythonError{};
    std::string path(data, static_cast<std::size_t>(size));
    // A NUL would cut the C path short and open a different file, so it is refused.
    if (path.find('\0') != std::string::npos) raise_with_note(PyExc_ValueError, "embedded null byte", name);
    // An empty path raises as a missing file (ENOENT), with the given path object attached.
    if (path.empty()) {
        errno = ENOENT;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.get());
        throw PythonError{};
    }
    return path;
}

// A class method: cls is the class it was called on.
PyObject* tok_from_file(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("FastTokenizer.from_file", {"path", "space_char", "byte_fallback"}, 1, args, kwargs);
        Ref shown;
        const std::string path = to_fs_path(a[0], a.name(0), shown);
        const char32_t space_char = char_arg(a, 1, kMetaspace);
        const bool byte_fallback = flag_arg(a, 2, true);

        // Both results live outside the lock-free block. Reading the file and parsing it run
        // without the interpreter lock, and any error is raised only once the lock is back.
        std::expected<std::string, FileError> content;
        Result<std::vector<VocabEntry>> vocab;
        {
            GilRelease release;
            content = read_vocab_file(path.c_str());
            if (content) vocab = parse_tokenizer_vocab(*content);
        }
        // The error names the argument as the caller passed it, not its fspath.
        if (!content) raise_file_error(content.error(), a[0]);
        if (!vocab) {
            // The parse error is prefixed with the quoted str() of the path, for example
            // "'vocab.json': " followed by the core's message.
            Ref text(PyObject_Str(shown.get()));
            Py_ssize_t len = 0;
            const char* p = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
            if (p == nullptr) throw PythonError{};
            raise(PyExc_ValueError,
                  "'" + std::string(p, static_cast<std::size_t>(len)) + "': " + vocab.error().message);
        }

        // Built as cls, so calling from_file on a subclass returns an instance of that subclass.
        return new_tokenizer(reinterpret_cast<PyTypeObject*>(cls), *vocab, space_char, byte_fallback).release();
    });
}

// The text argument and the core's answer computed with the lock released.
template <typename F>
auto on_text(TokenizerObject* t, const Args& a, F&& compute) {
    // The text is read while the lock is still held. The argument keeps the view's string alive
    // while compute runs without the lock.
    std::string_view text = to_text(a[0], a.name(0));
    // The optional lets the result be built inside the lock-free block and read after it, without
    // needing its type to be default-constructible.
    std::optional<decltype(compute(*t->core, text))> result;
    {
        GilRelease release;
        result.emplace(compute(*t->core, text));
    }
    // unwrap runs after the lock is reacquired, since raising needs it.
    return unwrap(std::move(*result));
}

template <bool Ids>
PyObject* nbest_impl(PyObject* self, PyObject* args, PyObject* kwargs, const char* fname) {
    return shared_method(
        self_of(self), fname, {"text", "n"}, 2, args, kwargs, [&](const Args& a, auto* t) -> PyObject* {
            const std::int64_t n = to_count(a[1], a.name(1));
            // Together with to_count's saturation, any int outside 1..kMaxNbest, however large,
            // ends here as a ValueError.
            if (n < 1 || n > static_cast<std::int64_t>(kMaxNbest))
                raise(PyExc_ValueError, "n must be from 1 to " + std::to_string(kMaxNbest));
            const NbestList best = on_text(t, a, [&](const TokenizerCore& core, std::string_view text) {
                return nbest_segmentations(core, text, static_cast<std::size_t>(n));
            });
            // One segmentation spelled out at a time: the list holds each only
            // as its detours from the best one.
            Ref out = new_list(best.size());
            // Each pair holds (list of tokens or ids, score), in the order nbest_segmentations
            // returned them.
            for (std::size_t i = 0; i < best.size(); ++i) {
                Ref pair = new_tuple(2);
                if constexpr (Ids) {
                    // ids_of_tokens can fail for a segmentation, and unwrap then raises for the
                    // whole call.
                    tuple_set(pair.get(), 0, t->ids->list(unwrap(ids_of_tokens(best.tokens(i)))));
                } else {
                    // The pieces are built as one byte string plus cumulative end offsets. For
                    // example, "▁a" (4 bytes) followed by "b" gives bytes "▁ab" and ends [4, 5]. A
                    // token without an id gets kNoPieceId.
                    TokenPieces pieces;
                    for (LatticeToken& tok : best.tokens(i)) {
                        pieces.bytes += tok.token;
                        pieces.ends.push_back(pieces.bytes.size());
                        pieces.ids.push_back(tok.token_id ? std::int64_t{*tok.token_id} : TokenPieces::kNoPieceId);
                    }
                    tuple_set(pair.get(), 0, t->strs->list(pieces));
                }
                // The score of segmentation i, the sum of its tokens' log probabilities.
                tuple_set(pair.get(), 1, new_float(best.score(i)));
                // list_set hands the pair over to the list's slot i.
                list_set(out.get(), i, std::move(pair));
            }
            return out.release();
        });
}

template <bool Ids>
PyObject* sample_impl(PyObject* self, PyObject* args, PyObject* kwargs, const char* fname) {
    return shared_method(self_of(self), fname, {"text", "alpha", "nbest_size", "seed"}, 1, args, kwargs,
                         [&](const Args& a, auto* t) -> PyObject* {
                             SampleOptions options;
                             // Arguments not given are null here and leave SampleOptions' own
                             // defaults in place.
                             if (a[1]) options.alpha = to_real(a[1], a.name(1));
                             if (a[2]) options.nbest_size = to_count(a[2], a.name(2));
                             // A None seed takes a fresh seed, so repeated calls draw differently.
                             if (a.is_none(3)) {
                                 options.seed = fresh_seed();
                             } else {
                                 Ref index(PyNumber_Index(a[3]));
                                 if (!index) raise_pending(a.name(3));
                                 // PyLong_AsUnsignedLongLong sets an error for negative values and
                                 // for values of 2**64 or more. That error is replaced by one
                                 // ValueError covering both cases.
                                 options.seed = PyLong_AsUnsignedLongLong(index.get());
                                 if (PyErr_Occurred()) {
                                     PyErr_Clear();
                                     raise(PyExc_ValueError, "seed must be None or an int from 0 to 2**64-1");
                                 }
                             }
                             // The sampling runs without the interpreter lock, through on_text.
                             std::vector<LatticeToken> tokens =
                                 on_text(t, a, [&](const TokenizerCore& core, std::string_view text) {
                                     return sample_segmentation(core, text, options);
                                 });
                             if constexpr (Ids) {
                                 const std::vector<std::uint32_t> ids = unwrap(ids_of_tokens(tokens));
                                 return t->ids->list(ids).release();
                             } else {
                                 std::vector<std::string> texts;
                                 texts.reserve(tokens.size());
                                 // The token strings are moved out, since the sampled vector is
                                 // local and discarded afterwards.
                                 for (LatticeToken& tok : tokens) texts.push_back(std::move(tok.token));
                                 return str_list(texts).release();
                             }
                         });
}

PyObject* tok_encode_nbest(PyObject* self, PyObject* args, PyObject* kwargs) {
    return nbest_impl<false>(self, args, kwargs, "FastTokenizer.encode_nbest");
}
PyObject* tok_encode_ids_nbest(PyObject* self, PyObject* args, PyObject* kwargs) {
    return nbest_impl<true>(self, args, kwargs, "FastTokenizer.encode_ids_nbest");
}
PyObject* tok_encode_sample(PyObject* self, PyObject* args, PyObject* kwargs) {
    return sample_impl<false>(self, args, kwargs, "FastTokenizer.encode_sample");
}
PyObject* tok_encode_ids_sample(PyObject* self, PyObject* args, PyObject* kwargs) {
    return sample_impl<true>(self, args, kwargs, "FastTokenizer.encode_ids_sample");
}

// ---- vocabulary access ------------------------------------------------------------

PyObject* tok_get_vocab_size(PyObject* self, void*) {
    // A getter rather than a method, so it takes the shared borrow itself instead of going through
    // shared_method.
    return guarded([&]() -> PyObject* {
        auto* t = self_of(self);
        SharedBorrow borrow(t->borrow);
        return new_int(t->core->vocab_size()).release();
    });
}

PyObject* tok_token_to_id(PyObject* self, PyObject* args, PyObject* kwargs) {
    return shared_method(self_of(self), "FastTokenizer.token_to_id", {"token"}, 1, args, kwargs,
                         [&](const Args& a, auto* t) -> PyObject* {
                             std::string_view token = to_text(a[0], a.name(0));
                             return new_opt_id(t->core->token_to_id(token)).release();
                         });
}

PyObject* tok_id_to_token(PyObject* self, PyObject* args, PyObject* kwargs) {
    return shared_method(self_of(self), "FastTokenizer.id_to_token", {"id"}, 1, args, kwargs,
                         [&](const Args& a, auto* t) -> PyObject* {
                             // Any integer is a fair question; one outside 0..2**32-1 is no id.
                             Ref index(PyNumber_Index(a[0]));
                             if (!index) raise_pending(a.name(0));
                             int overflow = 0;
                             // Unlike decode, an out-of-range int is not an error: it simply has
                             // no token, so None is returned.
                             long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
                             if (v == -1 && PyErr_Occurred()) throw PythonError{};
                             if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) return none();
                             const TrieToken* token = t->core->id_to_token(static_cast<std::uint32_t>(v));
                             // A null token means no token has this id.
                             return token ? new_str(token->text).release() : none();
                         });
}

// (token, log_p, id) tuples in (id, token) order: what the constructor takes.
Ref vocab_list(const TokenizerCore& core) {
    // The entries point into the core, so the list is built while the caller's borrow is held.
    const std::vector<const TrieToken*> entries = core.vocab_entries();
    Ref list = new_list(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Ref tup = new_tuple(3);
        tuple_set(tup.get(), 0, new_str(entries[i]->text));
        tuple_set(tup.get(), 1, new_float(entries[i]->log_p));
        // The id goes through new_opt_id, so an entry with no id shows as None.
        tuple_set(tup.get(), 2, new_opt_id(entries[i]->token_id));
        list_set(list.get(), i, std::move(tup));
    }
    return list;
}

PyObject* tok_get_vocab(PyObject* self, PyObject* args, PyObject* kwargs) {
    return shared_method(self_of(self), "FastTokenizer.get_vocab", {}, 0, args, kwargs,
                         [&](const Args&, auto* t) -> PyObject* { return vocab_list(*t->core).release(); });
}

// ---- files -------------------------------------------------------------------------

PyObject* tok_save(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The JSON text is built while the borrow is held, because the entries point into the core.
    // Only the file write runs without the interpreter lock.
    return shared_method(self_of(self), "FastTokenizer.save", {"path"}, 1, args, kwargs,
                         [&](const Args& a, auto* t) -> PyObject* {
                             Ref shown;
                             const std::string path = to_fs_path(a[0], a.name(0), shown);
                             const std::string text = vocab_json_text(t->core->vocab_entries());
                             int err = 0;
                             {
                                 GilRelease release;
                                 // write_file_atomically returns 0 on success, or an errno value.
                                 err = write_file_atomically(path, text);
                             }
                             if (err != 0) {
                                 // errno is set so that PyErr_SetFromErrnoWithFilenameObject picks
                                 // the matching OSError subclass and names the path.
                                 errno = err;
                                 PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.get());
                                 throw PythonError{};
                             }
                             return none();
                         });
}

// ---- pickling ----------------------------------------------------------------------

// A function of the module by name (pickle finds the classes' rebuilders
// there: the classes themselves live in "builtins" by name and cannot be).
Ref module_function(const char* name) {
    // The module is imported on every call. An import that is already done is a lookup in
    // sys.modules.
    Ref module = own(PyImport_ImportModule("quillstem_core"));
    return own(PyObject_GetAttrString(module.get(), name));
}

// (rebuild, (vocab, space_char, byte_fallback)); the word cache stays behind.
PyObject* tok_reduce(PyObject* self, PyObject* args, PyObject* kwargs) {
    return shared_method(self_of(self), "FastTokenizer.__reduce__", {}, 0, args, kwargs,
                         [&](const Args&, auto* t) -> PyObject* {
                             // The rebuilder is looked up on the module. Its arguments are the
                             // vocabulary, space_char and byte_fallback, in the constructor's
                             // order.
                             Ref rebuild = module_function("_rebuild_fast_tokenizer");
                             Ref vocab = vocab_list(*t->core);
                             std::string space;
                             // space_char is stored as a one-character str encoded from its code
                             // point, which is how char_arg reads it back.
                             append_utf8(space, t->core->space_char);
                             Ref state = new_tuple(3);
                             tuple_set(state.get(), 0, std::move(vocab));
                             tuple_set(state.get(), 1, new_str(space));
                             // PyBool_FromLong returns a new reference, which the Ref takes.
                             tuple_set(state.get(), 2, Ref(PyBool_FromLong(t->core->byte_fallback)));
                             Ref result = new_tuple(2);
                             tuple_set(result.get(), 0, std::move(rebuild));
                             tuple_set(result.get(), 1, std::move(state));
                             return result.release();
                         });
}

// Exactly three arguments are required here, so a malformed pickle fails before tok_new, whose own
// arguments are all optional, re-parses the same args.
PyObject* rebuild_fast_tokenizer_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The constructor's own checks apply to what a pickle holds.
        Args a("_rebuild_fast_tokenizer", {"vocab", "space_char", "byte_fallback"}, 3, args, kwargs);
        // The rebuilt object is always of the base FastTokenizer class.
        return tok_new(tokenizer_type(), args, kwargs);
    });
}

// ---- further encodes ---------------------------------------------------------------

PyObject* tok_encode_with_offsets(PyObject* self, PyObject* args, PyObject* kwargs) {
    return shared_method(self_of(self), "FastTokenizer.encode_with_offsets", {"text"}, 1, args, kwargs,
                         [&](const Args& a, auto* t) -> PyObject* {
                             std::string_view text = to_text(a[0], a.name(0));
                             // The offsets are character offsets into the original text, converted
                             // back through normalization by the core.
                             const std::vector<ViterbiSpan> spans = unwrap(t->core->encode_with_offsets(text));
                             return list_of(spans,
                                            [](const ViterbiSpan& s) {
                                                return tuple_of(new_str(s.token), new_opt_id(s.token_id),
                                                                new_int(s.start), new_int(s.end));
                                            })
                                 .release();
                         });
}

// A whole batch is encoded into one flat id array and an offsets array, with no Python int per id.
PyObject* tok_encode_ids_buffer(PyObject* self, PyObject* args, PyObject* kwargs) {
    return shared_method(self_of(self), "FastTokenizer.encode_ids_buffer", {"texts"}, 1, args, kwargs,
                         [&](const Args& a, auto* t) -> PyObject* {
                             BorrowedBatch batch = unwrap(extract_borrowed_strings(a[0]));
                             // The ids belong to this call alone until they are handed over.
                             FlatIds flat;
                             // A default Status is assigned inside the lock-free block and only
                             // checked afterwards.
                             Status st;
                             {
                                 GilRelease release;
                                 // The batch's views still point into the caller's strings, which
                                 // the batch keeps referenced while the lock is released.
                                 st = t->core->encode_ids_flat(batch.views, flat);
                             }
                             // unwrap runs after the lock is back, since raising needs it.
                             unwrap(std::move(st));
                             // memoryviews of the native arrays: a standard type that indexes,
                             // slices and goes to numpy.frombuffer without a copy.
                             Ref ids = own(PyMemoryView_FromObject(new_u32_buffer(std::move(flat.ids)).get()));
                             Ref offsets = own(PyMemoryView_FromObject(new_u64_buffer(std::move(flat.offsets)).get()));
                             Ref result = new_tuple(2);
                             tuple_set(result.get(), 0, std::move(ids));
                             tuple_set(result.get(), 1, std::move(offsets));
                             return result.release();
                         });
}

// The per-text encoders use fast_function_def, matching their METH_FASTCALL signature. Every other
// method uses function_def.
PyMethodDef kMethods[] = {
    function_def("from_vocab", tok_from_vocab, "from_vocab($self, vocab)\n--\n\n"),
    fast_function_def("encode", tok_encode, "encode($self, text)\n--\n\n"),
    function_def("encode_batch", tok_encode_batch, "encode_batch($self, texts)\n--\n\n"),
    fast_function_def("encode_ids", tok_encode_ids, "encode_ids($self, text)\n--\n\n"),
    function_def("encode_ids_batch", tok_encode_ids_batch, "encode_ids_batch($self, texts)\n--\n\n"),
    // decoding, files, n-best and sampling
    function_def("decode", tok_decode,
                 "decode($self, ids)\n--\n\n"
                 "The text of a sequence of token ids: the tokens joined, each run of byte tokens\n"
                 "('<0xNN>') read as UTF-8 (an ill-formed sequence becomes U+FFFD), space_char turned\n"
                 "back into a space and the normalizer's escapes of a literal space_char or U+E000\n"
                 "undone. decode(encode_ids(t)) is the normalized text of t. An id the vocabulary\n"
                 "lacks raises ValueError naming it."),
    function_def("decode_batch", tok_decode_batch,
                 "decode_batch($self, batch)\n--\n\n"
                 "decode() of every id sequence of a batch, in input order, on the worker pool with\n"
                 "the interpreter lock released."),
    function_def("from_file", tok_from_file,
                 "from_file($type, path, space_char='\\u2581', byte_fallback=True)\n--\n\n"
                 "A tokenizer from a vocabulary file as the trainer writes it: a JSON array of\n"
                 "[token, log_p, id] entries. An unreadable file raises OSError; a malformed one\n"
                 "ValueError naming the file and the entry, or the byte, line and column at fault.",
                 METH_CLASS),
    function_def("encode_nbest", tok_encode_nbest,
                 "encode_nbest($self, text, n)\n--\n\n"
                 "The n most probable segmentations of the whole (normalized, pre-tokenized) text,\n"
                 "best first, as (tokens, score) pairs; score is the sum of the tokens' log\n"
                 "probabilities. Fewer when the text has fewer; n is 1 to 1024."),
    function_def("encode_ids_nbest", tok_encode_ids_nbest,
                 "encode_ids_nbest($self, text, n)\n--\n\n"
                 "encode_nbest() with token ids instead of tokens."),
    function_def("encode_sample", tok_encode_sample,
                 "encode_sample($self, text, alpha=1.0, nbest_size=-1, seed=None)\n--\n\n"
                 "Tokens of one segmentation drawn at random, with probability proportional to\n"
                 "P(segmentation) ** alpha (alpha finite and >= 0; 0 draws uniformly). nbest_size < 0\n"
                 "draws from every segmentation (forward filtering, backward sampling over each\n"
                 "pre-token's lattice); nbest_size 0 or 1 gives the most probable one; larger (up to\n"
                 "1024) draws among the nbest_size best of the whole text. The same seed (an int\n"
                 "from 0 to 2**64-1) gives the same draw; None draws a fresh one."),
    function_def("encode_ids_sample", tok_encode_ids_sample,
                 "encode_ids_sample($self, text, alpha=1.0, nbest_size=-1, seed=None)\n--\n\n"
                 "encode_sample() with token ids instead of tokens."),
    // ---- vocabulary access and files
    function_def("token_to_id", tok_token_to_id,
                 "token_to_id($self, token)\n--\n\n"
                 "Returns the id of a token of the vocabulary, or None when it has no such token."),
    function_def("id_to_token", tok_id_to_token,
                 "id_to_token($self, id)\n--\n\n"
                 "Returns the token with this id, or None when no token has it (also for an int\n"
                 "outside 0 to 2**32 - 1). Of several tokens sharing an id, the first in code-point order."),
    function_def("get_vocab", tok_get_vocab,
                 "get_vocab($self)\n--\n\n"
                 "Returns the vocabulary as the (token, log_p, token_id) tuples the constructor takes,\n"
                 "ordered by id, then by token."),
    function_def("save", tok_save,
                 "save($self, path)\n--\n\n"
                 "Writes the vocabulary as a JSON file of [token, log_p, id] entries, the format the\n"
                 "trainer writes, in get_vocab order. Replaces the file atomically (a temporary file\n"
                 "in the same directory, flushed, then renamed); on failure raises OSError naming\n"
                 "the file and leaves nothing behind."),
    // ---- further encodes
    function_def("encode_with_offsets", tok_encode_with_offsets,
                 "encode_with_offsets($self, text)\n--\n\n"
                 "Encodes one text to (token, token_id, start, end) tuples: start and end are\n"
                 "character offsets into the original text (end exclusive), carried back through\n"
                 "the normalization; a byte token has the span of the character it is a byte of.\n"
                 "token_id is None for a byte token the vocabulary lacks."),
    function_def("encode_ids_buffer", tok_encode_ids_buffer,
                 "encode_ids_buffer($self, texts)\n--\n\n"
                 "Encodes a batch like encode_ids_batch into two read-only memoryviews of native\n"
                 "arrays (ids, offsets): ids holds every text's ids one after another (format 'I',\n"
                 "uint32), offsets has len(texts) + 1 entries (format 'Q', uint64, the first 0), and\n"
                 "text i's ids are ids[offsets[i]:offsets[i + 1]]. No int object is made per id;\n"
                 "numpy.frombuffer views both without a copy."),
    // ---- pickling and copying
    function_def("__reduce__", tok_reduce,
                 "__reduce__($self)\n--\n\n"
                 "Pickles the vocabulary, space_char and byte_fallback (not the word cache); the\n"
                 "same vocabulary always gives the same bytes."),
    {nullptr, nullptr, 0, nullptr},
};

// There is no setter, so vocab_size is read-only.
PyGetSetDef kGetSet[] = {
    {"vocab_size", tok_get_vocab_size, nullptr, "The number of distinct tokens in the vocabulary.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// FastTokenizer(vocab_size=8000, space_char='▁', byte_fallback=True), under the class's own name.
PyObject* tok_repr(PyObject* self) {
    // The core's values are copied out under the borrow. The borrow ends before any Python object
    // is made for the string.
    return guarded([&]() -> PyObject* {
        auto* t = self_of(self);
        std::size_t size = 0;
        std::string space;
        bool byte_fallback = false;
        {
            SharedBorrow borrow(t->borrow);
            size = t->core->vocab_size();
            append_utf8(space, t->core->space_char);
            byte_fallback = t->core->byte_fallback;
        }
        // PyType_GetName gives the runtime class's name, so a subclass shows under its own name.
        Ref name = own(PyType_GetName(Py_TYPE(self)));
        Ref space_str = new_str(space);
        // %R quotes space_char the way Python's repr does, for example '▁'.
        return PyUnicode_FromFormat("%U(vocab_size=%zu, space_char=%R, byte_fallback=%s)", name.get(), size,
                                    space_str.get(), byte_fallback ? "True" : "False");
    });
}

// dealloc_owner's members and the token strs.
void tok_dealloc(PyObject* self) noexcept {
    // strs is destroyed separately from the members that dealloc_owner_members frees.
    dealloc_object(self, [](PyObject* s) {
        destroy(self_of(s)->strs);
        dealloc_owner_members<TokenizerObject, &TokenizerObject::core>(s);
    });
}

// The slots tie together the constructor, dealloc, methods, getters, text signature and repr.
ClassSlots kTokSlots = class_slots(tok_new, tok_dealloc, kMethods, kGetSet,
                                   "FastTokenizer(vocab=None, space_char='\\u2581', byte_fallback=True)\n--\n\n",
                                   tok_repr);

// The class is registered under the module name "builtins", with basicsize covering the whole
// TokenizerObject.
PyType_Spec kTokenizerTypeDef = {"builtins.FastTokenizer", sizeof(TokenizerObject), 0, Py_TPFLAGS_DEFAULT,
                                 kTokSlots.data()};

}  // namespace

// Exposed at module level so pickle can find the rebuilder by name.
PyMethodDef rebuild_fast_tokenizer_def =
    function_def("_rebuild_fast_tokenizer", rebuild_fast_tokenizer_impl,
                 "_rebuild_fast_tokenizer(vocab, space_char, byte_fallback)\n--\n\n"
                 "Rebuilds a pickled FastTokenizer (the constructor under a name pickle can find).");

// The type object is created from kTokenizerTypeDef through kept_type.
PyTypeObject* tokenizer_type() { return kept_type<kTokenizerTypeDef>(); }

}  // namespace quillstem::py
