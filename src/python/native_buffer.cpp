// The NativeBuffer class: a vector handed to Python without a copy. Its
// contents never change after creation, so views need no export count.
#include "native_buffer.hpp"

#include <new>
#include <utility>

namespace quillstem::py {
namespace {

// Only raw memory from tp_alloc backs this struct and no C++ constructor runs, so new_buffer sets
// both pointers explicitly.
struct BufferObject {
    PyObject_HEAD std::vector<std::uint32_t>* u32;  // exactly one of the two is set
    std::vector<std::uint64_t>* u64;
    // These are one-element arrays so a view's shape and strides can point straight into the
    // object. They stay valid as long as the view holds its reference to the object.
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
};

BufferObject* self_of(PyObject* self) { return reinterpret_cast<BufferObject*>(self); }

// Both pointers are destroyed. In the objects new_buffer makes, one of them is always null.
void buffer_dealloc(PyObject* self) {
    dealloc_object(self, [](PyObject* s) {
        auto* b = self_of(s);
        destroy(b->u32);
        destroy(b->u64);
    });
}

int buffer_get(PyObject* self, Py_buffer* view, int flags) {
    return guarded_int([&]() -> int {
        // Cleared first, so a request that raises below leaves no object for the consumer to
        // release.
        view->obj = nullptr;
        if (flags & PyBUF_WRITABLE) raise(PyExc_BufferError, "the buffer is read-only");
        auto* b = self_of(self);
        const bool wide = b->u64 != nullptr;
        view->buf = wide ? static_cast<void*>(b->u64->data()) : static_cast<void*>(b->u32->data());
        view->itemsize = wide ? 8 : 4;
        // This is the byte count, not the item count. For example, 5 uint64 values give 5 * 8 =
        // 40.
        view->len = b->shape[0] * view->itemsize;
        view->readonly = 1;
        // The format is filled only when the consumer asks for it.
        view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(wide ? "Q" : "I") : nullptr;
        view->ndim = 1;
        view->shape = (flags & PyBUF_ND) ? b->shape : nullptr;
        // Strides are given only when every PyBUF_STRIDES bit is requested. Each stride equals
        // sizeof(T), because the data is contiguous.
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? b->strides : nullptr;
        view->suboffsets = nullptr;
        view->internal = nullptr;
        // Each view holds its own reference, so the vector outlives every memoryview or array made
        // from it.
        Py_INCREF(self);
        view->obj = self;
        return 0;
    });
}

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(buffer_get)},
    {Py_tp_doc, const_cast<char*>("A read-only, contiguous, one-dimensional native array (buffer protocol).")},
    {0, nullptr},
};

// Python code cannot call the type. Instances come only from new_buffer.
PyType_Spec kTypeDef = {"builtins.NativeBuffer", sizeof(BufferObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

PyTypeObject* buffer_type() { return kept_type<kTypeDef>(); }

// The object is made before the vector is moved in, so that the caller's
// vector is untouched if making it fails.
template <typename T>
Ref new_buffer(std::vector<T>&& values, std::vector<T>* BufferObject::* member) {
    PyTypeObject* type = buffer_type();
    if (type == nullptr) throw PythonError{};
    // The allocator is taken from the type's own slot, so allocation matches the type's
    // deallocation.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref obj = own(alloc(type, 0));
    auto* b = self_of(obj.get());
    b->u32 = nullptr;
    b->u64 = nullptr;
    // The length is read before the move below empties `values`.
    b->shape[0] = static_cast<Py_ssize_t>(values.size());
    b->strides[0] = static_cast<Py_ssize_t>(sizeof(T));
    // The vector is moved only after allocation and setup succeeded, which is what leaves the
    // caller's vector intact on failure.
    b->*member = new std::vector<T>(std::move(values));
    return obj;
}

}  // namespace

// The pointer-to-member picks which field receives the vector. The element type then fixes the
// item size and format: 4 bytes and "I", or 8 bytes and "Q".
Ref new_u32_buffer(std::vector<std::uint32_t>&& values) { return new_buffer(std::move(values), &BufferObject::u32); }
Ref new_u64_buffer(std::vector<std::uint64_t>&& values) { return new_buffer(std::move(values), &BufferObject::u64); }

}  // namespace quillstem::py
