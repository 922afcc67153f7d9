// The security gate.
//
// Why: the fused encoders run the whole pipeline natively and so never see the Python pipeline's handling of
// two kinds of input. The normalizer writes its metaspace escapes as private-use characters U+E000/U+E001,
// so a raw text holding them could forge an escape; and control tokens are written "<|...|>", so a text that
// spells that syntax, even through compatibility forms that NFKC folds into "<" and "|", could smuggle a
// control token in. Such texts are refused with a message that sends the caller to the Python pipeline.
// The second test needs the NFKC form, which normalization computes first anyway; gate_on_form lets an
// encoder compute it once.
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
