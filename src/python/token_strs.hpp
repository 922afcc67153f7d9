// Python strs for a tokenizer's tokens, made once per token id and shared by result lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding.hpp"
#include "encode/pipeline.hpp"

namespace quillstem::py {

// A token list of encode costs a new str per token otherwise (a UTF-8 decode, an allocation, and a free when
// the list goes); most tokens come again and again. A slot per id keeps the str made for it with its text,
// and a token takes the kept str only when its text is the slot's: tokens that share an id, and a vocabulary
// replaced since, get strs of their own text. A FastTokenizer keeps one for its life.
// Used with the interpreter lock held only.
class TokenStrs {
public:
    TokenStrs() = default;
    TokenStrs(const TokenStrs&) = delete;
    TokenStrs& operator=(const TokenStrs&) = delete;
    ~TokenStrs() { clear(); }

    // The tokens of `pieces` as a list. `pieces` must stay put while the list is made, which can run Python
    // code (the collector, finalizers, so this module again): never a view of a buffer that another call on
    // this thread may reuse.
    Ref list(const TokenPieces& pieces) {
        Ref list = new_list(pieces.ids.size());
        std::size_t start = 0;
        for (std::size_t i = 0; i < pieces.ids.size(); ++i) {
            const std::size_t end = pieces.ends[i];
            list_set(list.get(), i, get(pieces.ids[i], std::string_view(pieces.bytes).substr(start, end - start)));
            start = end;
        }
        return list;
    }

    // Lets go of every kept str (the vocabulary changed). A str's release runs no Python code.
    void clear() noexcept {
        for (Slot& s : slots_) Py_XDECREF(s.object);
        slots_.clear();
    }

private:
    // Ids from here up get a new str each time, so that a stray huge id cannot make the table huge.
    static constexpr std::uint32_t kMaxKept = 1u << 18;

    struct Slot {
        PyObject* object = nullptr;
        std::string text;
    };

    // The str of one token, as a new reference. The str is made before the table is looked at again: nothing
    // here holds a place in the table across the making of an object.
    Ref get(std::int64_t id, std::string_view text) {
        const bool kept = id >= 0 && id < std::int64_t{kMaxKept};
        const auto at = static_cast<std::size_t>(id);
        if (kept && at < slots_.size() && slots_[at].object != nullptr && slots_[at].text == text) {
            Py_INCREF(slots_[at].object);
            return Ref(slots_[at].object);
        }
        Ref made = new_str(text);
        if (!kept) return made;
        if (at >= slots_.size()) slots_.resize(at + 1);
        Slot& s = slots_[at];
        if (s.object == nullptr) {  // the first text of an id keeps the slot
            s.text.assign(text);
            Py_INCREF(made.get());
            s.object = made.get();
        }
        return made;
    }

    std::vector<Slot> slots_;
};

}  // namespace quillstem::py
