// Replacing a file atomically: readers see the old file or the whole new
// one, never a part, and a failure leaves nothing behind.
#pragma once

#include <string>
#include <string_view>

namespace quillstem {

// Writes `bytes` to a new file beside `path` (same directory, so the rename
// cannot cross file systems), flushes it to the disk and renames it over
// `path`. Returns 0, or the errno of the step that failed, after removing
// the temporary file. The new file's permissions follow the umask.
int write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace quillstem
