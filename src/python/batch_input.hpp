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

// Reads `texts` by the batch input rules; on failure returns the message.
Result<BorrowedBatch> extract_borrowed_strings(PyObject* texts);

}  // namespace quillstem::py
