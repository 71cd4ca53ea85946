#include "wire/Fields.h"

namespace wire {

wxString MessageView::get(const Text& field) const {
    return holds(field) ? fixedText(bytes + field.offset, field.width) : wxString();
}

void MessageWriter::put(const Text& field, const wxString& text) {
    if (holds(field)) putFixedText(bytes + field.offset, field.width, text);
}

void MessageWriter::putFilling(const Text& field, const wxString& text) {
    if (!holds(field)) return;
    uint8_t* out = bytes + field.offset;
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t n = utf8.data() ? utf8PrefixLength(utf8.data(), utf8.length(), field.width) : 0;
    if (n) std::memcpy(out, utf8.data(), n);
    std::memset(out + n, 0, field.width - n);
}

}  // namespace wire
