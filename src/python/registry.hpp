// What each py_*.cpp file contributes to the module; module.cpp registers
// these in the fixed order of its table.
#pragma once

#include "binding.hpp"

namespace quillstem::py {

// Classes, each created once per process (borrowed references).
PyTypeObject* trie_type();       // py_trie.cpp
PyTypeObject* tokenizer_type();  // py_tokenizer.cpp
PyTypeObject* span_type();       // py_decode.cpp

// Functions (py_decode.cpp)
extern PyMethodDef fast_viterbi_decode_def;
extern PyMethodDef fast_viterbi_decode_batch_def;
extern PyMethodDef fast_encode_tokens_batch_def;
extern PyMethodDef fast_encode_ids_batch_def;
// py_pipeline.cpp
extern PyMethodDef fast_encode_text_batch_def;
extern PyMethodDef fast_encode_text_native_def;
extern PyMethodDef fast_encode_text_native_batch_def;
extern PyMethodDef fast_encode_text_native_ids_def;
extern PyMethodDef fast_encode_text_native_ids_batch_def;
extern PyMethodDef fast_pre_tokenize_def;
// py_training.cpp
extern PyMethodDef fast_forward_backward_expectations_def;
extern PyMethodDef fast_mine_ngrams_def;
extern PyMethodDef mine_ngrams_window_def;
// py_normalize.cpp
extern PyMethodDef fast_normalize_def;
extern PyMethodDef fast_normalize_with_alignment_def;
// py_diagnostics.cpp
extern PyMethodDef fast_diagnostic_viterbi_def;
extern PyMethodDef fast_diagnostic_batch_def;

// Private functions (not in __all__): what pickles call to rebuild objects.
extern PyMethodDef rebuild_fast_prefix_trie_def;  // py_trie.cpp
extern PyMethodDef rebuild_fast_tokenizer_def;    // py_tokenizer.cpp
// Private, for tests: the SentencePiece model reader (py_sentencepiece.cpp).
extern PyMethodDef read_sentencepiece_model_def;

}  // namespace quillstem::py
