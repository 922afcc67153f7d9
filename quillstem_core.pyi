"""Native QuillStem Core Python Module"""

from collections.abc import Iterable, Sequence
from typing import AbstractSet, Final, SupportsFloat, SupportsIndex, final

__all__: list[str]

# Anything the batch functions accept as `texts`: a list, tuple, other
# sequence or iterable of str (never a single str or bytes object).
_Texts = Iterable[str]
# (token, log_p, token_id)
_VocabEntry = tuple[str, SupportsFloat | SupportsIndex, SupportsIndex]

class FastPrefixTrie:
    def __init__(self, max_subword_len: SupportsIndex | None = None) -> None: ...
    @property
    def max_subword_len(self) -> int | None: ...
    @max_subword_len.setter
    def max_subword_len(self, val: SupportsIndex | None) -> None: ...
    def insert(self, token: str, log_p: SupportsFloat | SupportsIndex, token_id: SupportsIndex | None) -> None: ...
    def common_prefix_search(self, text: str) -> list[tuple[str, int | None, float, int]]: ...
    def contains(self, token: str) -> bool: ...
    def clear_seg_cache(self) -> None: ...
    def seg_cache_len(self) -> int: ...

@final
class FastTokenizer:
    def __init__(
        self,
        vocab: Sequence[_VocabEntry] | None = None,
        space_char: str = "\u2581",
        byte_fallback: bool = True,
    ) -> None: ...
    def from_vocab(self, vocab: Sequence[_VocabEntry]) -> None: ...
    def encode(self, text: str) -> list[str]: ...
    def encode_batch(self, texts: _Texts) -> list[list[str]]: ...
    def encode_ids(self, text: str) -> list[int]: ...
    def encode_ids_batch(self, texts: _Texts) -> list[list[int]]: ...

@final
class ViterbiSpan:
    """Not constructible from Python; made by the decode functions."""

    @property
    def token(self) -> str: ...
    @property
    def token_id(self) -> int | None: ...
    @property
    def start(self) -> int: ...
    @property
    def end(self) -> int: ...

def fast_viterbi_decode(
    text: str, trie: FastPrefixTrie, byte_fallback: bool, max_edges_per_node: SupportsIndex | None = None
) -> list[ViterbiSpan]: ...
def fast_diagnostic_viterbi(text: str, trie: FastPrefixTrie, byte_fallback: bool) -> tuple[float, float, int, int]:
    """(search seconds, forward-pass seconds, edge count, node count)"""
def fast_viterbi_decode_batch(
    texts: _Texts, trie: FastPrefixTrie, byte_fallback: bool, max_edges_per_node: SupportsIndex | None = None
) -> list[list[ViterbiSpan]]: ...
def fast_encode_tokens_batch(
    texts: _Texts, trie: FastPrefixTrie, byte_fallback: bool, max_edges_per_node: SupportsIndex | None = None
) -> list[list[str]]: ...
def fast_encode_ids_batch(
    texts: _Texts, trie: FastPrefixTrie, byte_fallback: bool, max_edges_per_node: SupportsIndex | None = None
) -> list[list[int]]: ...
def fast_encode_text_batch(
    texts: _Texts, trie: FastPrefixTrie, byte_fallback: bool = True, space_char: str = " "
) -> list[list[int]]: ...
def fast_encode_text_native(
    text: str,
    trie: FastPrefixTrie,
    byte_fallback: bool = True,
    space_char: str = "\u2581",
    normalize_unicode: bool = True,
    normalize_unicode_spaces: bool = True,
    normalize_punctuation: bool = False,
    lowercase: bool = False,
    collapse_whitespaces: bool = False,
    strip_whitespace: bool = False,
) -> list[str]: ...
def fast_encode_text_native_batch(
    texts: _Texts,
    trie: FastPrefixTrie,
    byte_fallback: bool = True,
    space_char: str = "\u2581",
    normalize_unicode: bool = True,
    normalize_unicode_spaces: bool = True,
    normalize_punctuation: bool = False,
    lowercase: bool = False,
    collapse_whitespaces: bool = False,
    strip_whitespace: bool = False,
) -> list[list[str]]: ...
def fast_encode_text_native_ids(
    text: str,
    trie: FastPrefixTrie,
    byte_fallback: bool = True,
    space_char: str = "\u2581",
    normalize_unicode: bool = True,
    normalize_unicode_spaces: bool = True,
    normalize_punctuation: bool = False,
    lowercase: bool = False,
    collapse_whitespaces: bool = False,
    strip_whitespace: bool = False,
) -> list[int]: ...
def fast_encode_text_native_ids_batch(
    texts: _Texts,
    trie: FastPrefixTrie,
    byte_fallback: bool = True,
    space_char: str = "\u2581",
    normalize_unicode: bool = True,
    normalize_unicode_spaces: bool = True,
    normalize_punctuation: bool = False,
    lowercase: bool = False,
    collapse_whitespaces: bool = False,
    strip_whitespace: bool = False,
) -> list[list[int]]: ...
def fast_forward_backward_expectations(
    text: str, trie: FastPrefixTrie, freq: SupportsFloat | SupportsIndex
) -> tuple[dict[str, float], float]:
    """Forward-backward statistics for text fully covered by the supplied trie."""
def fast_normalize(
    text: str,
    space_char: str = "\u2581",
    normalize_unicode: bool = True,
    normalize_unicode_spaces: bool = True,
    normalize_punctuation: bool = False,
    lowercase: bool = False,
    collapse_whitespaces: bool = False,
    strip_whitespace: bool = False,
) -> str: ...
def fast_normalize_with_alignment(
    text: str,
    space_char: str = "\u2581",
    normalize_unicode: bool = True,
    normalize_unicode_spaces: bool = True,
    normalize_punctuation: bool = False,
    lowercase: bool = False,
    collapse_whitespaces: bool = False,
    strip_whitespace: bool = False,
) -> tuple[str, list[tuple[int, int]]]: ...
def fast_mine_ngrams(
    chunk_counts: dict[str, SupportsIndex],
    max_ngram_length: SupportsIndex,
    special_tokens: AbstractSet[str] | None = None,
) -> dict[str, int]: ...
def fast_pre_tokenize(text: str) -> list[str]: ...
def fast_diagnostic_batch(texts: _Texts, trie: FastPrefixTrie, byte_fallback: bool) -> dict[str, float]:
    """Keys: total, norm, pre, viterbi, alloc (seconds); chunks, tokens, edges, states (counts)."""
