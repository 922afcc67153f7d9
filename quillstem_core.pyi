"""Native QuillStem Core Python Module"""

from collections.abc import Iterable, Sequence
from os import PathLike
from typing import SupportsFloat, SupportsIndex, TypeAlias, final

__all__ = [
    "FastPrefixTrie",
    "FastTokenizer",
    "ViterbiSpan",
    "fast_viterbi_decode",
    "fast_diagnostic_viterbi",
    "fast_viterbi_decode_batch",
    "fast_encode_tokens_batch",
    "fast_encode_ids_batch",
    "fast_encode_text_batch",
    "fast_encode_text_native",
    "fast_encode_text_native_batch",
    "fast_encode_text_native_ids",
    "fast_encode_text_native_ids_batch",
    "fast_forward_backward_expectations",
    "fast_normalize",
    "fast_normalize_with_alignment",
    "fast_mine_ngrams",
    "fast_pre_tokenize",
    "fast_diagnostic_batch",
]

# The project version, as in the package metadata.
__version__: str

# What the batch functions accept as `texts`: a list, tuple, other sequence or
# iterable of str. A single str or bytes object is refused at run time (with
# ValueError), which a type cannot express.
_Texts: TypeAlias = Iterable[str]
# A log probability: anything float() accepts.
_Real: TypeAlias = SupportsFloat | SupportsIndex
# One vocabulary entry of a FastTokenizer: (token, log_p, token_id), the id in
# 0 to 2**32 - 1.
_VocabEntry: TypeAlias = tuple[str, _Real, SupportsIndex]
# A file system path, as open() takes one.
_Path: TypeAlias = str | bytes | PathLike[str] | PathLike[bytes]

# Flags (`byte_fallback` and the normalization options) must be exactly True or
# False (a NumPy bool is accepted too); 0, 1 and None raise TypeError.
# `space_char` is a str of exactly one character.

class FastPrefixTrie:
    """Vocabulary trie: tokens with log probabilities and optional ids, plus the
    shared word-segmentation cache used by the decode and encode functions."""

    def __init__(self, max_subword_len: SupportsIndex | None = None) -> None: ...
    @property
    def max_subword_len(self) -> int | None: ...
    @max_subword_len.setter
    def max_subword_len(self, val: SupportsIndex | None) -> None: ...
    def insert(self, token: str, log_p: _Real, token_id: SupportsIndex | None) -> None:
        """Inserts a non-empty subword with a finite log probability."""
    def common_prefix_search(self, text: str) -> list[tuple[str, int | None, float, int]]:
        """Finds all matching prefixes for a slice of text starting at position 0.
        Returns tuples of (token, token_id, log_p, char_length)."""
    def contains(self, token: str) -> bool:
        """Checks whether the exact token exists in the Trie."""
    def clear_seg_cache(self) -> None:
        """Clears the shared word-level segmentation memoization cache."""
    def seg_cache_len(self) -> int:
        """Returns the number of cached segmentations."""

@final
class FastTokenizer:
    """Self-contained encoder with a private vocabulary: NFKC and space folding,
    the full pre-tokenizer pattern with grapheme snapping, cached Viterbi
    segmentation. Batch methods release the interpreter lock and use the
    worker pool."""

    def __init__(
        self,
        vocab: Sequence[_VocabEntry] | None = None,
        space_char: str = "\u2581",
        byte_fallback: bool = True,
    ) -> None: ...
    def from_vocab(self, vocab: Sequence[_VocabEntry]) -> None:
        """Replaces the whole vocabulary (and the segmentation cache)."""
    def encode(self, text: str) -> list[str]: ...
    def encode_batch(self, texts: _Texts) -> list[list[str]]: ...
    def encode_ids(self, text: str) -> list[int]: ...
    def encode_ids_batch(self, texts: _Texts) -> list[list[int]]: ...
    # decoding, files, n-best and sampling
    def decode(self, ids: Iterable[SupportsIndex]) -> str:
        """The text of token ids: tokens joined, byte-token runs read as UTF-8
        (ill-formed bytes become U+FFFD), space_char back to a space, the
        normalizer's escapes undone. An id the vocabulary lacks raises ValueError."""
    def decode_batch(self, batch: Iterable[Iterable[SupportsIndex]]) -> list[str]:
        """decode() of every id sequence, in input order, on the worker pool."""
    @classmethod
    def from_file(
        cls,
        path: str | bytes | PathLike[str] | PathLike[bytes],
        space_char: str = "\u2581",
        byte_fallback: bool = True,
    ) -> FastTokenizer:
        """A tokenizer from a JSON vocabulary file of [token, log_p, id] entries
        (as the trainer writes it). OSError for an unreadable file, ValueError
        naming the file and the fault for a malformed one."""
    def encode_nbest(self, text: str, n: SupportsIndex) -> list[tuple[list[str], float]]:
        """The n (1 to 1024) most probable segmentations, best first, with the
        sum of their tokens' log probabilities."""
    def encode_ids_nbest(self, text: str, n: SupportsIndex) -> list[tuple[list[int], float]]:
        """encode_nbest() with token ids."""
    def encode_sample(
        self,
        text: str,
        alpha: _Real = 1.0,
        nbest_size: SupportsIndex = -1,
        seed: SupportsIndex | None = None,
    ) -> list[str]:
        """Tokens of a segmentation drawn with probability proportional to
        P**alpha: from the whole lattice (nbest_size < 0), the best one (0 or 1)
        or among the nbest_size best. The same seed gives the same draw."""
    def encode_ids_sample(
        self,
        text: str,
        alpha: _Real = 1.0,
        nbest_size: SupportsIndex = -1,
        seed: SupportsIndex | None = None,
    ) -> list[int]:
        """encode_sample() with token ids."""
    # ---- vocabulary access and files
    @property
    def vocab_size(self) -> int:
        """The number of distinct tokens in the vocabulary."""
    def token_to_id(self, token: str) -> int | None:
        """Returns the id of a token of the vocabulary, or None when it has no such token."""
    def id_to_token(self, id: SupportsIndex) -> str | None:
        """Returns the token with this id, or None when no token has it (also for an int
        outside 0 to 2**32 - 1). Of several tokens sharing an id, the first in code-point order."""
    def get_vocab(self) -> list[tuple[str, float, int]]:
        """Returns the vocabulary as the (token, log_p, token_id) tuples the constructor takes,
        ordered by id, then by token."""
    def save(self, path: _Path) -> None:
        """Writes the vocabulary as a JSON file of [token, log_p, id] entries, the format the
        trainer writes, in get_vocab order. Replaces the file atomically (a temporary file
        in the same directory, flushed, then renamed); on failure raises OSError naming
        the file and leaves nothing behind."""
    # ---- further encodes
    def encode_with_offsets(self, text: str) -> list[tuple[str, int | None, int, int]]:
        """Encodes one text to (token, token_id, start, end) tuples: start and end are
        character offsets into the original text (end exclusive), carried back through
        the normalization; a byte token has the span of the character it is a byte of.
        token_id is None for a byte token the vocabulary lacks."""
    def encode_ids_buffer(self, texts: _Texts) -> tuple[memoryview, memoryview]:
        """Encodes a batch like encode_ids_batch into two read-only memoryviews of native
        arrays (ids, offsets): ids holds every text's ids one after another (format 'I',
        uint32), offsets has len(texts) + 1 entries (format 'Q', uint64, the first 0), and
        text i's ids are ids[offsets[i]:offsets[i + 1]]. No int object is made per id;
        numpy.frombuffer views both without a copy."""


@final
class ViterbiSpan:
    """One decoded token; offsets count characters, end exclusive.
    Not constructible from Python: made by the decode functions."""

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
) -> list[ViterbiSpan]:
    """Computes the most probable segmentation using Python character offsets."""
def fast_diagnostic_viterbi(text: str, trie: FastPrefixTrie, byte_fallback: bool) -> tuple[float, float, int, int]:
    """(prefix-search seconds, forward-pass seconds, edge count, node count)"""
def fast_viterbi_decode_batch(
    texts: _Texts, trie: FastPrefixTrie, byte_fallback: bool, max_edges_per_node: SupportsIndex | None = None
) -> list[list[ViterbiSpan]]:
    """Computes the most probable segmentations of a batch of strings concurrently on the worker pool,
    releasing the interpreter lock."""
def fast_encode_tokens_batch(
    texts: _Texts, trie: FastPrefixTrie, byte_fallback: bool, max_edges_per_node: SupportsIndex | None = None
) -> list[list[str]]:
    """Encodes a batch of strings to token strings, without the ViterbiSpan wrapper,
    in a single native call with minimal conversion."""
def fast_encode_ids_batch(
    texts: _Texts, trie: FastPrefixTrie, byte_fallback: bool, max_edges_per_node: SupportsIndex | None = None
) -> list[list[int]]:
    """Encodes a batch of strings directly to integer token ids on parallel workers,
    releasing the interpreter lock."""
def fast_encode_text_batch(
    texts: _Texts, trie: FastPrefixTrie, byte_fallback: bool = True, space_char: str = " "
) -> list[list[int]]:
    """Native end-to-end pipeline: raw texts -> normalize -> regex pre-tokenize -> Viterbi DAG -> token IDs.
    Executes completely in parallel across all CPU cores with the Python GIL released."""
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
) -> list[str]:
    """Fused single-text encode to token strings; refuses texts that need the Python pipeline."""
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
) -> list[list[str]]:
    """Fused batch encode to token strings on the worker pool; any refused text fails the whole batch."""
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
) -> list[int]:
    """Fused single-text encode to unsigned 32-bit token ids."""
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
) -> list[list[int]]:
    """Fused batch encode to token ids on the worker pool, one list of ids per text."""
def fast_forward_backward_expectations(text: str, trie: FastPrefixTrie, freq: _Real) -> tuple[dict[str, float], float]:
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
) -> tuple[str, list[tuple[int, int]]]:
    """The normalized text and, per character of it, its (start, end) range in the input."""
def fast_mine_ngrams(
    chunk_counts: dict[str, int],
    max_ngram_length: SupportsIndex,
    special_tokens: set[str] | frozenset[str] | None = None,
) -> dict[str, int]:
    """Candidate grapheme n-grams of the counted chunks with their summed counts."""
def fast_pre_tokenize(text: str) -> list[str]: ...
def fast_diagnostic_batch(texts: _Texts, trie: FastPrefixTrie, byte_fallback: bool) -> dict[str, float]:
    """Keys: total, norm, pre, viterbi, alloc (seconds); chunks, tokens, edges, states (counts)."""
