/*
 * Glue between the interpreter's C API and native code: failures are set as a Python exception and
 * then thrown as PythonError, so native frames unwind to a boundary that hands the exception back
 * to the interpreter. Argument conversions attach a note naming the argument to whatever exception
 * they leave pending. Args binds the positional and keyword arguments of both calling conventions
 * into an array of borrowed references, then checks the required ones. BorrowCounter keeps shared
 * and exclusive use of a trie from overlapping, and GilRelease releases the interpreter lock while
 * saving and restoring this thread's attach count.
 */
#include "binding.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "text/utf8.hpp"

namespace quillstem::py {

// Turns a C API call's null result, which always comes with an exception set, into a throw.
PyObject* check(PyObject* p) {
    if (p == nullptr) throw PythonError{};
    return p;
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

// Every core error reaches Python as ValueError carrying the core's message.
void raise_core(const CoreError& e) { raise(PyExc_ValueError, e.message); }

void add_processing_note(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // The exception is fetched out of the error indicator so that a failing add_note call can be
    // cleared without losing it.
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr) {
        std::string note = std::string("while processing '") + name + "'";
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        // PyErr_Clear here drops only the add_note failure; the original exception is still held
        // in type/value/tb.
        if (r == nullptr) PyErr_Clear();  // no add_note on this interpreter: no note
        else Py_DECREF(r);
    }
    // Normalizing may have left the traceback only in tb, so it is attached to the value before
    // restoring.
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    PyErr_Restore(type, value, tb);
}

// Consumes the pending exception and renders it as qualified type name, colon, str(); a
// ValueError("bad") gives "ValueError: bad".
std::string take_exception_display() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t(type), v(value), b(tb);
    std::string out;
    if (type != nullptr) {
        Ref qual(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
        Py_ssize_t n = 0;
        const char* s = qual ? PyUnicode_AsUTF8AndSize(qual.get(), &n) : nullptr;
        if (s) out.assign(s, static_cast<std::size_t>(n));
        else PyErr_Clear();
    }
    // The separator is written even when no type name could be read, so the text keeps the same
    // shape.
    out += ": ";
    Ref str(value ? PyObject_Str(value) : nullptr);
    Py_ssize_t n = 0;
    const char* s = str ? PyUnicode_AsUTF8AndSize(str.get(), &n) : nullptr;
    if (s) {
        out.append(s, static_cast<std::size_t>(n));
    } else {
        PyErr_Clear();
        out += "<exception str() failed>";
    }
    return out;
}

// ---- call guard ----------------------------------------------------------------

int& attach_count() noexcept {
    // Per-thread nesting count, raised by guarded_dealloc and set to zero by GilRelease while the
    // lock is released.
    thread_local int count = 0;
    return count;
}

// Stores `made` only into an empty slot; a later result is dropped and the first one kept, so
// every caller sees the same object.
PyObject* keep_first(PyObject*& slot, PyObject* made) {
    if (slot == nullptr) slot = made;
    else Py_XDECREF(made);  // another thread made it meanwhile
    return slot;
}

ClassSlots class_slots(newfunc new_fn, destructor dealloc, PyMethodDef* methods, PyGetSetDef* getset, const char* doc,
                       reprfunc repr) {
    // Value-initialised, so every entry past the last one added is {0, nullptr}, the terminator
    // PyType_FromSpec looks for.
    ClassSlots slots{};  // ends at the first {0, nullptr}
    std::size_t n = 0;
    auto add = [&](int id, void* p) {
        // Null arguments are skipped rather than stored, so a class without repr or getset leaves
        // no hole before the terminator.
        if (p != nullptr) slots[n++] = PyType_Slot{id, p};
    };
    add(Py_tp_new, reinterpret_cast<void*>(new_fn));
    add(Py_tp_dealloc, reinterpret_cast<void*>(dealloc));
    add(Py_tp_methods, methods);
    add(Py_tp_getset, getset);
    add(Py_tp_doc, const_cast<char*>(doc));
    add(Py_tp_repr, reinterpret_cast<void*>(repr));
    return slots;
}

PyTypeObject* kept_type(PyObject*& slot, PyType_Spec& type_def) {
    // A failed PyType_FromSpec leaves the slot null with the exception set, and the next call
    // tries again.
    PyObject* t = slot != nullptr ? slot : keep_first(slot, PyType_FromSpec(&type_def));
    return reinterpret_cast<PyTypeObject*>(t);
}

namespace {
PyObject* internal_failure_type() {
    static PyObject* type = nullptr;
    if (type != nullptr) return type;
    // Created once and kept; a null return here means creating the class failed and the exception
    // is set.
    return keep_first(type,
                      PyErr_NewExceptionWithDoc("quillstem_core.NativeFailure",
                                                "Raised when native code called from Python fails unexpectedly.\n\n"
                                                "Like SystemExit, it derives from BaseException, so ordinary\n"
                                                "'except Exception' handlers do not swallow it.",
                                                PyExc_BaseException, nullptr));
}
}  // namespace

void raise_internal_failure(const char* message) noexcept {
    PyObject* type = internal_failure_type();
    // With no class to raise there is nothing left to report through, so the process stops.
    if (type == nullptr) fatal_uncaught();
    PyErr_SetString(type, message);
}

void fatal_uncaught() noexcept {
    Py_FatalError("an uncaught failure reached the boundary between native code and the interpreter");
}

// A C++ exception must not leave a deallocator into the interpreter: it becomes a NativeFailure
// reported as unraisable against self.
void guarded_dealloc(PyObject* self, void (*body)(PyObject*)) noexcept {
    ++attach_count();
    try {
        body(self);
    } catch (...) {
        try {
            raise_internal_failure("native failure in a deallocator");
            PyErr_WriteUnraisable(self);
        } catch (...) {
            // Reporting itself threw, so there is no way left to surface the failure.
            fatal_uncaught();
        }
    }
    --attach_count();
}

void dealloc_object(PyObject* self, void (*body)(PyObject*)) noexcept {
    guarded_dealloc(self, body);
    // The type is read before the object is freed, since it cannot be read from freed memory
    // afterwards.
    PyTypeObject* tp = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    // Instances of a heap type hold a reference to it; it is dropped last, after tp_free has used
    // the type's slot.
    Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// ---- argument intake ---------------------------------------------------------------

void Args::bind_positional(const char* fname, std::initializer_list<const char*> params, Py_ssize_t npos) {
    // The names are copied before the count check so that the error message can use fname and the
    // parameter count.
    nparams_ = params.size();
    if (nparams_ > kMaxParams) throw std::logic_error("Args: too many parameters");
    std::copy(params.begin(), params.end(), names_.begin());
    if (static_cast<std::size_t>(npos) > nparams_) {
        // Matches the interpreter's own wording, e.g. "f() takes at most 2 arguments (3 given)".
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", fname, nparams_,
                     nparams_ == 1 ? "" : "s", npos);
        throw PythonError{};
    }
}

void Args::bind_keyword(const char* fname, PyObject* key, PyObject* value) {
    Py_ssize_t klen = 0;
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &klen) : nullptr;
    if (k == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fname);
        throw PythonError{};
    }
    std::size_t idx = nparams_;
    // Compares length and bytes, since the key is a UTF-8 buffer with a known length and the names
    // are C strings.
    for (std::size_t j = 0; j < nparams_; ++j)
        if (std::strlen(names_[j]) == static_cast<std::size_t>(klen) &&
            std::memcmp(names_[j], k, static_cast<std::size_t>(klen)) == 0) {
            idx = j;
            break;
        }
    if (idx == nparams_) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, k);
        throw PythonError{};
    }
    // A slot already filled by a positional argument or an earlier keyword means the same
    // parameter was given twice.
    if (values_[idx] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, k);
        throw PythonError{};
    }
    // Stored borrowed: the value lives in the caller's kwargs dict or argument array for the whole
    // call.
    values_[idx] = value;
}

void Args::check_required(const char* fname, std::size_t required) const {
    std::vector<const char*> missing;
    // Only the first `required` parameters are checked; later ones stay null when not given.
    for (std::size_t j = 0; j < required; ++j)
        if (values_[j] == nullptr) missing.push_back(names_[j]);
    if (!missing.empty()) {
        std::string list;
        for (std::size_t j = 0; j < missing.size(); ++j) {
            // Joins like the interpreter: two names give "'a' and 'b'"; for three, j=1 adds ", "
            // and j=2 adds ", and ", giving "'a', 'b', and 'c'".
            if (j > 0) list += (j + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            list += "'";
            list += missing[j];
            list += "'";
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required argument%s: %s", fname, missing.size(),
                     missing.size() == 1 ? "" : "s", list.c_str());
        throw PythonError{};
    }
}

Args::Args(const char* fname, std::initializer_list<const char*> params, std::size_t required, PyObject* args,
           PyObject* kwargs) {
    // A null args tuple counts as no positional arguments.
    const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
    bind_positional(fname, params, npos);
    for (Py_ssize_t i = 0; i < npos; ++i) values_[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(fname, key, value);
    }
    check_required(fname, required);
}

Args::Args(const char* fname, std::initializer_list<const char*> params, std::size_t required, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames) {
    // Under the fast convention the keyword values follow the positional ones in args, named in
    // order by kwnames.
    const Py_ssize_t npos = nargs;  // METH_FASTCALL hands the plain count
    bind_positional(fname, params, npos);
    for (Py_ssize_t i = 0; i < npos; ++i) values_[static_cast<std::size_t>(i)] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) bind_keyword(fname, PyTuple_GetItem(kwnames, i), args[npos + i]);
    }
    check_required(fname, required);
}

// ---- conversions -----------------------------------------------------------------------

void raise_pending(const char* name) {
    // Adds the argument-name note to the exception already set, then unwinds.
    add_processing_note(name);
    throw PythonError{};
}

void raise_with_note(PyObject* type, const std::string& message, const char* name) {
    PyErr_SetString(type, message.c_str());
    raise_pending(name);
}

std::string type_name(PyObject* o) {
    Ref n(PyType_GetName(Py_TYPE(o)));
    Py_ssize_t len = 0;
    const char* s = n ? PyUnicode_AsUTF8AndSize(n.get(), &len) : nullptr;
    // A type whose name cannot be read as UTF-8 is shown as "?" instead of failing a second time.
    if (s == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(s, static_cast<std::size_t>(len));
}

namespace {

// An int, or the result of the object's index method, as a new reference.
Ref as_index(PyObject* o, const char* name) {
    PyObject* r = PyNumber_Index(o);
    if (r == nullptr) raise_pending(name);
    return Ref(r);
}

}  // namespace

std::string_view to_text(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o))
        raise_with_note(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of 'str'", name);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    // A string with a lone surrogate has no UTF-8 form and fails here, with the encode error noted
    // with the argument name.
    if (s == nullptr) raise_pending(name);
    return std::string_view(s, static_cast<std::size_t>(n));
}

char32_t to_char(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o))
        raise_with_note(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of 'str'", name);
    Py_ssize_t len = PyUnicode_GetLength(o);
    if (len < 0) raise_pending(name);
    if (len != 1) raise_with_note(PyExc_ValueError, "expected a string of length 1", name);
    Py_UCS4 c = PyUnicode_ReadChar(o, 0);
    // -1 is also a valid Py_UCS4 bit pattern, so only a pending exception marks a failure.
    if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) raise_pending(name);
    // A lone surrogate is no scalar value and has no UTF-8 form: refuse it as
    // the text conversion does, before it can reach the core.
    if (c >= 0xD800 && c <= 0xDFFF) (void)to_text(o, name);
    return static_cast<char32_t>(c);
}

bool to_flag(PyObject* o, const char* name) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    // NumPy boolean scalars convert through their truth value.
    std::string tname = type_name(o);
    // Only exact True/False or a type named bool_/bool from the module numpy is accepted; an int
    // such as 1 is refused.
    if (tname == "bool_" || tname == "bool") {
        Ref mod(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
        if (!mod) PyErr_Clear();
        Py_ssize_t n = 0;
        const char* m = (mod && PyUnicode_Check(mod.get())) ? PyUnicode_AsUTF8AndSize(mod.get(), &n) : nullptr;
        if (m == nullptr) PyErr_Clear();
        if (m != nullptr && std::string_view(m, static_cast<std::size_t>(n)) == "numpy") {
            int t = PyObject_IsTrue(o);
            if (t < 0) raise_pending(name);
            return t == 1;
        }
    }
    raise_with_note(PyExc_TypeError, "'" + tname + "' object is not an instance of 'bool'", name);
}

std::uint32_t to_u32(PyObject* o, const char* name) {
    Ref idx = as_index(o, name);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) raise_pending(name);
    // Accepts 0 through 4294967295; -1 or 2**32 raises OverflowError carrying the argument-name
    // note.
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL)
        raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", name);
    return static_cast<std::uint32_t>(v);
}

std::uint64_t to_u64(PyObject* o, const char* name) {
    Ref idx = as_index(o, name);
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // A negative or too-large value makes the call return all ones with OverflowError set, raised
    // here with the note.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending(name);
    return static_cast<std::uint64_t>(v);
}

std::size_t to_usize(PyObject* o, const char* name) {
    Ref idx = as_index(o, name);
    std::size_t v = PyLong_AsSize_t(idx.get());
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) raise_pending(name);
    return v;
}

double to_real(PyObject* o, const char* name) {
    double v = PyFloat_AsDouble(o);
    // -1.0 is a valid float, so only a pending exception tells a failure apart.
    if (v == -1.0 && PyErr_Occurred()) raise_pending(name);
    return v;
}

// ---- borrows ------------------------------------------------------------------------------

SharedBorrow::SharedBorrow(BorrowCounter& c) {
    // The counter is -1 while held exclusively and otherwise counts shared holders.
    std::intptr_t cur = c.value.load(std::memory_order_relaxed);
    for (;;) {
        if (cur == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
        // A failed exchange reloads cur, so the -1 check runs again on the value just seen.
        if (c.value.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) break;
    }
    // Set only once the count has been raised, so the destructor gives back only what was taken.
    c_ = &c;
}

SharedBorrow::~SharedBorrow() {
    if (c_ != nullptr) c_->value.fetch_sub(1, std::memory_order_release);
}

ExclusiveBorrow::ExclusiveBorrow(BorrowCounter& c) : c_(&c) {
    std::intptr_t expected = 0;
    // Only a free counter (0) can become exclusive; the strong exchange never reports a spurious
    // "Already borrowed".
    if (!c.value.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
        raise(PyExc_RuntimeError, "Already borrowed");
}

ExclusiveBorrow::~ExclusiveBorrow() { c_->value.store(0, std::memory_order_release); }

TrieArg to_trie(PyObject* o, const char* name) {
    // The object's real type decides, never isinstance(): a __class__ that
    // claims FastPrefixTrie would hand over an object without a trie inside.
    if (!PyType_IsSubtype(Py_TYPE(o), trie_type()))
        raise_with_note(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of 'FastPrefixTrie'", name);
    auto* obj = reinterpret_cast<TrieObject*>(o);
    // The shared borrow travels with the trie pointer and the object, keeping the trie from
    // exclusive use while the argument is held.
    return TrieArg{obj->trie, SharedBorrow(obj->borrow), obj};
}

// ---- interpreter lock ------------------------------------------------------------------------

GilRelease::GilRelease() noexcept : saved_attach_(attach_count()) {
    // The count is saved in the constructor and restored by reattach, so it holds again once the
    // lock is back.
    attach_count() = 0;  // detached while the native work runs
    state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() { reattach(); }

void GilRelease::detach() noexcept {
    attach_count() = 0;
    state_ = PyEval_SaveThread();
}

void GilRelease::reattach() noexcept {
    try {
        PyEval_RestoreThread(state_);
    } catch (...) {
        // The interpreter is finalizing and ends this (daemon) thread with
        // pthread_exit instead of handing it the lock; that forced unwind is
        // the only exception a C function can send here. Unwinding further
        // would run destructors that touch Python objects without the lock,
        // and this destructor may not throw: park the thread until the process
        // exits, as newer interpreters do themselves. (Caught with `...`: a
        // reference to abi::__forced_unwind binds to no object, which UBSan
        // reports.)
        for (;;) pause();
    }
    // The count is restored only once the lock is held again, matching what the constructor saved.
    attach_count() = saved_attach_;
}

// ---- results -------------------------------------------------------------------------------------

Ref new_str(std::string_view utf8) {
    return own(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
Ref new_int(std::uint64_t v) { return own(PyLong_FromUnsignedLongLong(v)); }
Ref new_float(double v) { return own(PyFloat_FromDouble(v)); }
Ref new_opt_id(const std::optional<std::uint32_t>& id) {
    // A missing id becomes Python None.
    if (!id) return Ref(none());
    return own(PyLong_FromUnsignedLong(*id));
}
Ref new_list(std::size_t n) { return own(PyList_New(static_cast<Py_ssize_t>(n))); }
void list_set(PyObject* list, std::size_t i, Ref item) {
    // PyList_SetItem takes over the reference, so the Ref gives up ownership instead of releasing
    // it a second time.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item.release());
}
Ref new_tuple(std::size_t n) { return own(PyTuple_New(static_cast<Py_ssize_t>(n))); }
void tuple_set(PyObject* tuple, std::size_t i, Ref item) {
    // PyTuple_SetItem also takes over the reference, so ownership passes out of the Ref.
    PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), item.release());
}
Ref str_list(const std::vector<std::string>& items) {
    return list_of(items, [](const std::string& s) { return new_str(s); });
}
Ref id_list(const std::vector<std::uint32_t>& items) {
    // Each id becomes a Python int, from 0 to 4294967295.
    return list_of(items, [](std::uint32_t id) { return own(PyLong_FromUnsignedLong(id)); });
}

}  // namespace quillstem::py
