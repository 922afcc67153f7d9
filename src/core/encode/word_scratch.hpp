// Buffers that an encoder keeps on its thread from one text to the next, so
// that a text's intermediate forms (its NFKC form, normalized text and word
// ranges) cost no allocation once the buffers have grown to fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pretokenize/pattern.hpp"  // ByteRange

namespace quillstem {

struct WordScratch {
    std::string nfkc;        // the text's NFKC form, where it differs from the text
    std::string normalized;  // the normalized text
    std::vector<ByteRange> words;
    std::vector<std::uint32_t> ids;  // ids gathered before they are copied out

    // Lets go of buffers a long text made large.
    void trim() {
        if (nfkc.capacity() > kKeptBytes) std::string().swap(nfkc);
        if (normalized.capacity() > kKeptBytes) std::string().swap(normalized);
        if (words.capacity() > kKeptItems) std::vector<ByteRange>().swap(words);
        if (ids.capacity() > kKeptItems) std::vector<std::uint32_t>().swap(ids);
    }

private:
    static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
    static constexpr std::size_t kKeptItems = std::size_t{1} << 16;
};

// The calling thread's buffers, held for one text and trimmed afterwards.
// Every encoder shares them: encoding a text never starts the encoding of
// another on the same thread.
class ScratchUse {
public:
    ScratchUse() : s_(local()) {}
    ScratchUse(const ScratchUse&) = delete;
    ScratchUse& operator=(const ScratchUse&) = delete;
    ~ScratchUse() { s_.trim(); }
    WordScratch& operator*() const noexcept { return s_; }
    WordScratch* operator->() const noexcept { return &s_; }

private:
    static WordScratch& local() {
        // On the heap, behind one pointer: the thread-local block stays small.
        thread_local std::unique_ptr<WordScratch> s = std::make_unique<WordScratch>();
        return *s;
    }
    WordScratch& s_;
};

}  // namespace quillstem
