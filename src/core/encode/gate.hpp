// The security gate of the fused native encoders (see gate.cpp for why it exists).
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace quillstem {

// Ok when the raw text may take the native path, else the rejection message.
Status native_security_gate(std::string_view text);

// The text's NFKC form: the text itself, or `buffer` holding the form.
std::string_view nfkc_form(std::string_view text, std::string& buffer);
// The gate's two tests, given the text's NFKC form (the text itself when it is in NFKC): an encoder that
// normalizes with NFKC anyway takes the form once and gates and normalizes from it.
Status gate_on_form(std::string_view text, std::string_view nfkc_form);

}  // namespace quillstem
