/*
 * Each function hands its work to the shared json templates, which find the members of both
 * structs through the RecordSpec specialisations in the header. Writers append to the caller's
 * Writer, and readers return a Result that holds either the value or an error.
 */
#include "domain/selection_context.hpp"

namespace velnara::domain {

void serialize_source_application(const SourceApplication& app, json::Writer& w) {
    json::write_to(w, app);
}

void serialize_selection_context(const SelectionContext& context, json::Writer& w) {
    json::write_to(w, context);
}

json::Result<SelectionContext> parse_selection_context_json(std::string_view text) {
    return json::read_text<SelectionContext>(text);
}

json::Result<SourceApplication> parse_source_application_json(std::string_view text) {
    return json::read_text<SourceApplication>(text);
}

json::Result<SelectionContext> visit_selection_context_value(const json::Value& v) {
    return json::read_value<SelectionContext>(v);
}

// The optional type argument is what makes null acceptable here, where the plain reader above asks
// for a context.
json::Result<std::optional<SelectionContext>> visit_optional_selection_context_value(
    const json::Value& v) {
    return json::read_value<std::optional<SelectionContext>>(v);
}

json::Result<std::optional<SourceApplication>> visit_optional_source_application_value(
    const json::Value& v) {
    return json::read_value<std::optional<SourceApplication>>(v);
}

}  // namespace velnara::domain
