// Python ints for token ids, made once per id and shared by result lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "binding.hpp"
#include "encode/tokenizer_core.hpp"

namespace quillstem::py {

// The Python ints of the ids handed out, made once each: a result list then
// costs one reference count per id instead of a new int. A FastTokenizer
// and a FastPrefixTrie keep one for their life (see trie_ids).
// Used with the interpreter lock held only.
class IdObjects {
public:
    // Ids from `max_kept` up are made afresh each time, so that a stray huge
    // id cannot make the table huge.
    explicit IdObjects(std::uint32_t max_kept = kMaxKept) : max_kept_(max_kept) {}
    IdObjects(const IdObjects&) = delete;
    IdObjects& operator=(const IdObjects&) = delete;
    ~IdObjects() {
        for (PyObject* o : objects_) Py_XDECREF(o);
    }

    // `ids` must stay put while the list is made, which can run Python code
    // (the collector, finalizers, so this module again): never a view of a
    // buffer that another call on this thread may reuse.
    Ref list(std::span<const std::uint32_t> ids) {
        Ref list = new_list(ids.size());
        PyObject* l = list.get();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The table is read afresh for every id: a call made meanwhile may have grown it.
            PyObject* o = ids[i] < objects_.size() ? objects_[ids[i]] : nullptr;
            if (o != nullptr) [[likely]] {
                Py_INCREF(o);
            } else {
                o = get(ids[i]).release();
            }
            // Cannot fail: a fresh list of this size, an index inside it.
            PyList_SetItem(l, static_cast<Py_ssize_t>(i), o);
        }
        return list;
    }

    // Makes the int objects of a vocabulary's ids up front, in id order:
    // made together they sit side by side in memory, so the lists of a text
    // touch few cache lines (each item's reference count is written), and
    // vocabularies put their frequent tokens at low ids.
    void prefill(const std::vector<VocabEntry>& vocab) {
        std::vector<std::uint32_t> wanted;
        wanted.reserve(vocab.size());
        for (const VocabEntry& e : vocab)
            if (e.token_id < max_kept_ && (e.token_id >= objects_.size() || objects_[e.token_id] == nullptr))
                wanted.push_back(e.token_id);
        std::sort(wanted.begin(), wanted.end());
        for (std::uint32_t id : wanted) get(id);  // the reference it returns is dropped at once
    }

    static constexpr std::uint32_t kMaxKept = 1u << 20;

    // The int of one id, as a new reference. The int is made before the
    // table is looked at again: nothing here holds a place in the table
    // across the making of an object.
    Ref get(std::uint32_t id) {
        if (id >= max_kept_) return own(PyLong_FromUnsignedLong(id));
        if (id < objects_.size() && objects_[id] != nullptr) {
            Py_INCREF(objects_[id]);
            return Ref(objects_[id]);
        }
        PyObject* made = check(PyLong_FromUnsignedLong(id));
        if (id >= objects_.size()) objects_.resize(std::size_t{id} + 1, nullptr);
        PyObject*& o = objects_[id];
        if (o == nullptr) o = made;
        else Py_DECREF(made);  // made meanwhile by another call: an int's release runs no Python code
        Py_INCREF(o);
        return Ref(o);
    }

private:
    std::uint32_t max_kept_;
    std::vector<PyObject*> objects_;
};

// The ints a trie's functions hand out ids as, made on its first list of
// ids and kept for its life. Ints are the same whatever the trie holds, so
// inserts leave them valid.
inline IdObjects& trie_ids(const TrieArg& trie) {
    if (trie.object->ids == nullptr) trie.object->ids = new IdObjects();
    return *trie.object->ids;
}

}  // namespace quillstem::py
