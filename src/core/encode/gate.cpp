// The security gate.
//
// Why: the fused encoders stand in for the host's Python pipeline, which stays the reference and shields two
// kinds of raw text with escaping of its own that the native path does not do. The normalizer writes its
// metaspace escapes as the private-use characters U+E000/U+E001, so a raw text holding them could pass for an
// escape; and control tokens are written "<|...|>", so a text that spells that syntax, also through
// compatibility forms that NFKC folds into "<" and "|", could pass for a control token. Such texts are
// refused with a message that sends the caller to the Python pipeline. The second test needs the NFKC form,
// which normalization computes first anyway; gate_on_form lets an encoder compute it once.
#include "encode/gate.hpp"

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace quillstem {

Status gate_on_form(std::string_view text, std::string_view nfkc_form) {
    if (text.find("\uE000") != std::string_view::npos || text.find("\uE001") != std::string_view::npos)
        return fail("text contains private-use metaspace escape characters; use the Python pipeline");
    // Compatibility forms (full-width < and |, ...) become "<|" under NFKC.
    if (nfkc_form.find("<|") != std::string_view::npos)
        return fail("text contains control-token syntax after NFKC; use the Python pipeline");
    return {};
}

std::string_view nfkc_form(std::string_view text, std::string& buffer) {
    return !is_ascii(text) && nfkc_if_changed(text, buffer) ? std::string_view(buffer) : text;
}

Status native_security_gate(std::string_view text) {
    std::string buffer;
    return gate_on_form(text, nfkc_form(text, buffer));
}

}  // namespace quillstem
