// The Python binding (`quillstem_core`, limited API): this folder owns every
// Python object, reference and exception of the project; the core below it
// never sees one. This header holds the tools every entry point uses —
// argument intake, conversions, borrows, interpreter-lock release, result
// building and the call guard — and each py_*.cpp file one class or one group
// of functions (registry.hpp lists them, module.cpp registers them). The
// binding may call any public header of src/core (the encoders, the model,
// the worker pool, the vocabulary files) but holds no tokenizer logic of its
// own: it converts, borrows, calls one core function and builds the result.
// Every entry point reads the same way: match the arguments, convert them,
// borrow, call the core, build the result — all inside `guarded`.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "model/trie.hpp"

namespace quillstem::py {

// Thrown inside the binding layer once a Python exception has been set; the
// call guard turns it into the interpreter's failure return.
struct PythonError {};

// ---- owned references ----------------------------------------------------
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Throws PythonError when `p` is null (a Python exception is then set).
PyObject* check(PyObject* p);
inline Ref own(PyObject* p) { return Ref(check(p)); }

// Process-wide objects made on first use and kept are guarded by the
// interpreter lock, not by a C++ static guard: making one may run Python code
// that lets another thread in, which would then block on the guard while
// holding the lock the first thread needs. Keeps `made` (a new reference, or
// null on failure) in `slot` unless another thread filled it meanwhile, and
// returns what the slot holds.
PyObject* keep_first(PyObject*& slot, PyObject* made);

// ---- errors ----------------------------------------------------------------
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_core(const CoreError& e);  // ValueError with the message unchanged

template <typename T>
T unwrap(Result<T>&& r) {
    if (!r) raise_core(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Adds "while processing '<name>'" to the pending exception.
void add_processing_note(const char* name);

// Adds the note to the pending exception and throws PythonError.
[[noreturn]] void raise_pending(const char* name);

// Sets `type` with `message`, notes argument `name` and throws PythonError.
[[noreturn]] void raise_with_note(PyObject* type, const std::string& message, const char* name);

// The name of o's type as Python shows it ("?" when it has none).
std::string type_name(PyObject* o);

// The display text of the pending exception ("QualName: str"), clearing it.
std::string take_exception_display();

// ---- call guard -----------------------------------------------------------
// Per-thread count of how deeply this thread is attached to the interpreter.
int& attach_count() noexcept;

void raise_internal_failure(const char* message) noexcept;
[[noreturn]] void fatal_uncaught() noexcept;

template <typename F>
auto guarded_impl(F&& body, decltype(body()) failure) noexcept -> decltype(body()) {
    ++attach_count();
    struct Detach {
        ~Detach() { --attach_count(); }
    } detach;
    try {
        return body();
    } catch (const PythonError&) {
        return failure;
    } catch (const std::exception& e) {
        try {
            raise_internal_failure(e.what());
        } catch (...) {
            fatal_uncaught();
        }
        return failure;
    } catch (...) {
        try {
            raise_internal_failure("unknown native failure");
        } catch (...) {
            fatal_uncaught();
        }
        return failure;
    }
}

// Functions, methods and getters: failure value nullptr.
template <typename F>
PyObject* guarded(F&& body) noexcept {
    return guarded_impl(std::forward<F>(body), static_cast<PyObject*>(nullptr));
}
// Setters and init-style slots: failure value -1.
template <typename F>
int guarded_int(F&& body) noexcept {
    return guarded_impl(std::forward<F>(body), -1);
}
// The slots of a class here: its constructor (null: none from Python), its
// deallocator, methods (may be null), properties and doc string.
using ClassSlots = std::array<PyType_Slot, 7>;
ClassSlots class_slots(newfunc new_fn, destructor dealloc, PyMethodDef* methods, PyGetSetDef* getset, const char* doc,
                       reprfunc repr = nullptr);

// The class made from `TypeDef` on first use and kept for the process (see
// keep_first); null with the exception set when making it failed.
PyTypeObject* kept_type(PyObject*& slot, PyType_Spec& type_def);
template <PyType_Spec& TypeDef>
PyTypeObject* kept_type() {
    static PyObject* slot = nullptr;  // constant-initialized: no static guard
    return kept_type(slot, TypeDef);
}

// Deallocators cannot raise: failures go to the unraisable hook.
void guarded_dealloc(PyObject* self, void (*body)(PyObject*)) noexcept;
// The tp_dealloc of every class here: body destroys the native members, then
// the object is freed and its (heap) type released.
void dealloc_object(PyObject* self, void (*body)(PyObject*)) noexcept;

// Deletes a native member and clears the pointer.
template <typename T>
void destroy(T*& member) noexcept {
    delete member;
    member = nullptr;
}

// The tp_dealloc of a class whose objects own a native value (the member
// Native), the ints of the ids they handed out and a borrow counter
// (dealloc_owner), and its body, for a class that owns more.
template <typename Object, auto Native>
void dealloc_owner_members(PyObject* s) noexcept {
    auto* o = reinterpret_cast<Object*>(s);
    destroy(o->*Native);
    destroy(o->ids);
    o->borrow.~BorrowCounter();
}
template <typename Object, auto Native>
void dealloc_owner(PyObject* self) noexcept {
    dealloc_object(self, dealloc_owner_members<Object, Native>);
}

// ---- argument intake --------------------------------------------------------
class Args {
public:
    // `fname` as Python shows it ("fast_normalize", "FastPrefixTrie.insert").
    Args(const char* fname, std::initializer_list<const char*> params, std::size_t required, PyObject* args,
         PyObject* kwargs);
    // The same from a METH_FASTCALL | METH_KEYWORDS call (no argument tuple).
    Args(const char* fname, std::initializer_list<const char*> params, std::size_t required, PyObject* const* args,
         Py_ssize_t nargs, PyObject* kwnames);
    // Borrowed; nullptr when the argument was omitted.
    PyObject* operator[](std::size_t i) const noexcept { return values_[i]; }
    // Omitted or None.
    bool is_none(std::size_t i) const noexcept { return values_[i] == nullptr || values_[i] == Py_None; }
    const char* name(std::size_t i) const noexcept { return names_[i]; }

    // More than any function of the module takes.
    static constexpr std::size_t kMaxParams = 16;

private:
    void bind_positional(const char* fname, std::initializer_list<const char*> params, Py_ssize_t npos);
    void bind_keyword(const char* fname, PyObject* key, PyObject* value);
    void check_required(const char* fname, std::size_t required) const;

    std::size_t nparams_ = 0;
    // Fixed arrays: parsing a call allocates nothing.
    std::array<const char*, kMaxParams> names_{};
    std::array<PyObject*, kMaxParams> values_{};
};

// ---- conversions: each returns the value or throws with the note set ---------
std::string_view to_text(PyObject* o, const char* name);  // view into the str's UTF-8
char32_t to_char(PyObject* o, const char* name);
bool to_flag(PyObject* o, const char* name);
std::uint32_t to_u32(PyObject* o, const char* name);
std::uint64_t to_u64(PyObject* o, const char* name);
std::size_t to_usize(PyObject* o, const char* name);
double to_real(PyObject* o, const char* name);

// Convenience: argument i of `a`, or the default when omitted.
inline char32_t char_arg(const Args& a, std::size_t i, char32_t dflt) { return a[i] ? to_char(a[i], a.name(i)) : dflt; }
inline bool flag_arg(const Args& a, std::size_t i, bool dflt) { return a[i] ? to_flag(a[i], a.name(i)) : dflt; }
inline std::optional<std::size_t> opt_usize_arg(const Args& a, std::size_t i) {
    if (a.is_none(i)) return std::nullopt;
    return to_usize(a[i], a.name(i));
}

// ---- borrows -------------------------------------------------------------------
// 0 free, n > 0 shared borrows, -1 exclusively borrowed; never waited for.
struct BorrowCounter {
    std::atomic<std::intptr_t> value{0};
};

class SharedBorrow {
public:
    SharedBorrow() = default;
    explicit SharedBorrow(BorrowCounter& c);  // throws RuntimeError on conflict
    SharedBorrow(SharedBorrow&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow();

private:
    BorrowCounter* c_ = nullptr;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowCounter& c);  // throws RuntimeError on conflict
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow();

private:
    BorrowCounter* c_;
};

// ---- the FastPrefixTrie object (shared with every `trie` argument) ------------
class IdObjects;
struct TrieObject {
    PyObject_HEAD BorrowCounter borrow;
    FastPrefixTrie* trie;
    IdObjects* ids;  // the ints of the ids it hands out; null until the first list of ids
};
PyTypeObject* trie_type();  // created once per process

// A `trie` argument: the trie plus a shared borrow held for the whole call.
struct TrieArg {
    const FastPrefixTrie* trie = nullptr;
    SharedBorrow borrow;
    TrieObject* object = nullptr;  // held by the call's arguments
};
TrieArg to_trie(PyObject* o, const char* name);

// ---- interpreter lock -----------------------------------------------------------
// Releases the lock for its lifetime; the native work inside must not touch
// Python objects. The lock is taken back on every exit path.
class GilRelease {
public:
    GilRelease() noexcept;
    GilRelease(const GilRelease&) = delete;
    ~GilRelease();

    // Runs f with the lock taken back for a moment, on the releasing thread
    // only; the lock is given up again afterwards, also when f throws.
    template <typename F>
    void with_lock(F&& f) {
        reattach();
        struct Detach {
            GilRelease& g;
            ~Detach() { g.detach(); }
        } again{*this};
        f();
    }

private:
    void detach() noexcept;
    void reattach() noexcept;

    PyThreadState* state_;
    int saved_attach_;
};

// Holds the cyclic garbage collector off while a batch's result lists are
// built (they hold only ints and strs and cannot form cycles): otherwise it
// would run a collection every few hundred lists, walking ever more of the
// heap, all while the interpreter lock is held. Construct and destroy with
// the lock held; the collector's previous state comes back.
class GcPause {
public:
    GcPause() noexcept : was_enabled_(PyGC_Disable()) {}
    GcPause(const GcPause&) = delete;
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }

private:
    int was_enabled_;
};

// ---- results ---------------------------------------------------------------------
Ref new_str(std::string_view utf8);
Ref new_int(std::uint64_t v);
Ref new_float(double v);
Ref new_opt_id(const std::optional<std::uint32_t>& id);  // int or None
Ref new_list(std::size_t n);
void list_set(PyObject* list, std::size_t i, Ref item);  // steals item
Ref new_tuple(std::size_t n);
void tuple_set(PyObject* tuple, std::size_t i, Ref item);  // steals item
Ref str_list(const std::vector<std::string>& items);
Ref id_list(const std::vector<std::uint32_t>& items);

// A tuple of the given items (stolen).
template <typename... Items>
Ref tuple_of(Items... items) {
    Ref tuple = new_tuple(sizeof...(items));
    std::size_t i = 0;
    (tuple_set(tuple.get(), i++, std::move(items)), ...);
    return tuple;
}

// The list of make(item) for every item, in order.
template <typename Items, typename Make>
Ref list_of(const Items& items, Make&& make) {
    Ref list = new_list(std::size(items));
    std::size_t i = 0;
    for (const auto& item : items) list_set(list.get(), i++, make(item));
    return list;
}

// A type's "None" default: returns Py_None as a new reference.
inline PyObject* none() {
    Py_INCREF(Py_None);
    return Py_None;
}

// Every module-level function and most methods have this shape; a method
// called once per text takes the METH_FASTCALL shape (no argument tuple).
using KwFunction = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);
using FastKwFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline PyMethodDef function_def(const char* name, KwFunction f, const char* doc, int extra_flags = 0) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
                       METH_VARARGS | METH_KEYWORDS | extra_flags, doc};
}
inline PyMethodDef fast_function_def(const char* name, FastKwFunction f, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}

// A method of an object with a `borrow` counter: its arguments matched, then
// a borrow of the object held for the whole call (Borrow: SharedBorrow for a
// reading method, ExclusiveBorrow for a modifying one), then body(args, object).
template <typename Borrow, typename Object, typename Body>
PyObject* borrowing_method(Object* object, const char* fname, std::initializer_list<const char*> params,
                           std::size_t required, PyObject* args, PyObject* kwargs, Body&& body) {
    return guarded([&]() -> PyObject* {
        Args a(fname, params, required, args, kwargs);
        Borrow borrow(object->borrow);
        return body(a, object);
    });
}
template <typename Object, typename Body>
PyObject* shared_method(Object* object, const char* fname, std::initializer_list<const char*> params,
                        std::size_t required, PyObject* args, PyObject* kwargs, Body&& body) {
    return borrowing_method<SharedBorrow>(object, fname, params, required, args, kwargs, body);
}
template <typename Object, typename Body>
PyObject* exclusive_method(Object* object, const char* fname, std::initializer_list<const char*> params,
                           std::size_t required, PyObject* args, PyObject* kwargs, Body&& body) {
    return borrowing_method<ExclusiveBorrow>(object, fname, params, required, args, kwargs, body);
}

}  // namespace quillstem::py
