// Reading a batch argument into borrowed UTF-8 views of Python strings.
#pragma once

#include <string_view>
#include <vector>

#include "binding.hpp"

namespace quillstem::py {

// Views stay valid while the batch holds its references; drop it with the
// interpreter lock held.
struct BorrowedBatch {
    std::vector<Ref> owners;
    std::vector<std::string_view> views;
};

// Looks up what reading a batch needs (collections.abc.Sequence, the element
// encode error) once, when the module loads; false with an exception set on failure.
bool load_batch_input_types(PyObject* module);

// Reads `texts` by the batch input rules; on failure returns the message. Two
// failures raise instead: MemoryError as itself, and an element the interpreter
// cannot encode as _BatchElementEncodeError (a UnicodeEncodeError with the
// element message as its text).
Result<BorrowedBatch> extract_borrowed_strings(PyObject* texts);

}  // namespace quillstem::py
