// Reading a vocabulary file whole: only a regular file, and only up to a
// size bound, so that a path to a device, a pipe or a huge file cannot hang
// the reader or exhaust memory.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace quillstem {

constexpr std::size_t kMaxVocabFileBytes = std::size_t{1} << 30;

struct FileError {
    int error_number = 0;  // the errno of a failed system call; 0 for a refusal of ours
    std::string message;   // names the file
};

std::expected<std::string, FileError> read_vocab_file(const char* path, std::size_t max_bytes = kMaxVocabFileBytes);

}  // namespace quillstem
