// Module definition: multi-phase initialisation and the registration table.
#include "batch_input.hpp"
#include "registry.hpp"

namespace quillstem::py {
namespace {

// One row of a registration table. In every row of both tables exactly one of `type` and
// `function` is set. exec_module tests `type` first, so a row that set both would be registered as
// a class.
struct Entry {
    const char* name;
    // Called during exec_module rather than at static initialisation. A null return is treated as
    // a pending Python error.
    PyTypeObject* (*type)();  // a class, or
    PyMethodDef* function;    // a function bound to the module
};

// Registration order is part of the interface: __all__ follows it.
const Entry kEntries[] = {
    {"FastPrefixTrie", trie_type, nullptr},
    {"FastTokenizer", tokenizer_type, nullptr},
    {"ViterbiSpan", span_type, nullptr},
    {"fast_viterbi_decode", nullptr, &fast_viterbi_decode_def},
    {"fast_diagnostic_viterbi", nullptr, &fast_diagnostic_viterbi_def},
    {"fast_viterbi_decode_batch", nullptr, &fast_viterbi_decode_batch_def},
    {"fast_encode_tokens_batch", nullptr, &fast_encode_tokens_batch_def},
    {"fast_encode_ids_batch", nullptr, &fast_encode_ids_batch_def},
    {"fast_encode_text_batch", nullptr, &fast_encode_text_batch_def},
    {"fast_encode_text_native", nullptr, &fast_encode_text_native_def},
    {"fast_encode_text_native_batch", nullptr, &fast_encode_text_native_batch_def},
    {"fast_encode_text_native_ids", nullptr, &fast_encode_text_native_ids_def},
    {"fast_encode_text_native_ids_batch", nullptr, &fast_encode_text_native_ids_batch_def},
    {"fast_forward_backward_expectations", nullptr, &fast_forward_backward_expectations_def},
    {"fast_normalize", nullptr, &fast_normalize_def},
    {"fast_normalize_with_alignment", nullptr, &fast_normalize_with_alignment_def},
    {"fast_mine_ngrams", nullptr, &fast_mine_ngrams_def},
    {"fast_pre_tokenize", nullptr, &fast_pre_tokenize_def},
    {"fast_diagnostic_batch", nullptr, &fast_diagnostic_batch_def},
};

// Module attributes outside __all__: pickle finds the classes' rebuilders here.
const Entry kPrivateEntries[] = {
    {"_rebuild_fast_prefix_trie", nullptr, &rebuild_fast_prefix_trie_def},
    {"_rebuild_fast_tokenizer", nullptr, &rebuild_fast_tokenizer_def},
    {"_mine_ngrams_window", nullptr, &mine_ngrams_window_def},
    {"_read_sentencepiece_model", nullptr, &read_sentencepiece_model_def},
};

#ifndef QUILLSTEM_VERSION
#error "QUILLSTEM_VERSION (the project version) must be defined by the build"
#endif

// Appends `name` to the module's __all__, creating the list on first use.
void add_to_all(PyObject* module, const char* name) {
    // A failed lookup returns null with an error set. On the first call this is how the missing
    // __all__ is detected.
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Whatever error the lookup left pending is cleared before continuing. Without this, it
        // would stay set while the function goes on to return normally.
        PyErr_Clear();
        // The same list object is both stored on the module and held in `all`, so the append below
        // changes the module's __all__ directly.
        all = own(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
    }
    Ref s = new_str(name);
    // Nothing checks for an existing entry, so registering one name twice lists it twice.
    if (PyList_Append(all.get(), s.get()) < 0) throw PythonError{};
}

// This is the Py_mod_exec slot. It runs once the interpreter has created the module object.
// Failures inside are thrown, and guarded_int turns them into the slot's int result.
int exec_module(PyObject* module) {
    return guarded_int([&]() -> int {
        if (!PyModule_Check(module)) raise(PyExc_TypeError, "quillstem_core: expected a module object");
        // Passed to every function created below as its module name.
        Ref module_name = own(PyModule_GetNameObject(module));
        for (const Entry& e : kEntries) {
            Ref value;
            if (e.type != nullptr) {
                PyTypeObject* t = e.type();
                if (t == nullptr) throw PythonError{};
                // The Ref releases one reference when it goes out of scope. This incref balances
                // that release, so the type loses no reference it already held.
                // PyObject_SetAttrString takes the module's own reference.
                Py_INCREF(reinterpret_cast<PyObject*>(t));
                value = Ref(reinterpret_cast<PyObject*>(t));
            } else {
                // Bound to the module, as the interpreter's own module functions are.
                value = own(PyCFunction_NewEx(e.function, module, module_name.get()));
            }
            // Setting attributes in kEntries order is what makes __all__ follow the table order.
            if (PyObject_SetAttrString(module, e.name, value.get()) < 0) throw PythonError{};
            add_to_all(module, e.name);
        }
        // These names are set as attributes but never appended to __all__, so a star import skips
        // them while lookup by name (as pickle does) still finds them.
        for (const Entry& e : kPrivateEntries) {
            Ref value = own(PyCFunction_NewEx(e.function, module, module_name.get()));
            if (PyObject_SetAttrString(module, e.name, value.get()) < 0) throw PythonError{};
        }
        // Runs only after every table entry is in place. A false return means a Python error is
        // already set.
        if (!load_batch_input_types(module)) throw PythonError{};
        // The #error above guarantees this macro exists at compile time.
        Ref version = new_str(QUILLSTEM_VERSION);
        if (PyObject_SetAttrString(module, "__version__", version.get()) < 0) throw PythonError{};
        return 0;
    });
}

// The array ends with the {0, nullptr} sentinel the interpreter scans for.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// An m_size of 0 means no per-module state. The slots table makes this multi-phase initialisation,
// so the module is built by the interpreter, not here.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "quillstem_core",
    "Native QuillStem Core Python Module",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quillstem::py

// The symbol must have C linkage and default visibility for the interpreter to find it by name.
// PyModuleDef_Init returns the definition, not a finished module.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quillstem_core(void) {
    return PyModuleDef_Init(&quillstem::py::kModule);
}
