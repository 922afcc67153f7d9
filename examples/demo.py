"""Main job: build a small vocabulary trie and show what it finds."""
import quillstem_core as qc

trie = qc.FastPrefixTrie()
for i, (tok, lp) in enumerate([("un", -2.0), ("unigram", -5.0), ("uni", -3.0), ("gram", -4.0)]):
    trie.insert(tok, lp, i)
for text in ["unigram", "grammar", "unit"]:
    print(text, "->", trie.common_prefix_search(text))
