/*
 * Text access for the field tables: each method first checks that the field lies within the
 * message; put keeps a NUL byte, while putFilling may use the whole width.
 */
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
    putText(bytes + field.offset, field.width, field.width, text);
}

}  // namespace wire
