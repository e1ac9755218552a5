/*
 * Holds a text selection with its source application, and tells the JSON layer how both map to
 * members. The functions declared here carry no field knowledge; that sits in the RecordSpec
 * specialisations at the end, so a new member needs an entry there to be read or written.
 * SelectionContext nests SourceApplication, and its spec relies on the other one.
 */
#pragma once
// A captured selection and the application it came from.

#include <cstdint>
#include <optional>
#include <string>

#include "json/read.hpp"

namespace velnara::domain {

// Each member can be missing by itself. Equality tells an absent name from an empty one.
struct SourceApplication {
    std::optional<std::string> executable;
    std::optional<std::string> display_name;
    std::optional<std::string> window_title;
    friend bool operator==(const SourceApplication&, const SourceApplication&) = default;
};

struct SelectionContext {
    json::Uuid id;
    std::string selection;
    std::string context;  // accompanying text; captures leave it empty
    std::optional<SourceApplication> source_application;
    std::int64_t captured_at_ms = 0;
    friend bool operator==(const SelectionContext&, const SelectionContext&) = default;
};

void serialize_source_application(const SourceApplication& app, json::Writer& w);
void serialize_selection_context(const SelectionContext& context, json::Writer& w);

[[nodiscard]] json::Result<SelectionContext> parse_selection_context_json(std::string_view text);
[[nodiscard]] json::Result<SourceApplication> parse_source_application_json(std::string_view text);
// Readers of a parsed value (object or array form; null is absent for the optional ones).
[[nodiscard]] json::Result<SelectionContext> visit_selection_context_value(const json::Value& v);
// Two layers: the Result says whether reading worked, the optional inside whether there was a
// value. Test the Result first, since null is a success holding nothing.
[[nodiscard]] json::Result<std::optional<SelectionContext>> visit_optional_selection_context_value(
    const json::Value& v);
[[nodiscard]] json::Result<std::optional<SourceApplication>>
visit_optional_source_application_value(const json::Value& v);

}  // namespace velnara::domain

namespace velnara::json {

template <>
struct RecordSpec<domain::SourceApplication> {
    using R = domain::SourceApplication;
    static constexpr std::string_view description = "struct SourceApplication";
    // Order matters: the array form is positional, so element 0 is the executable and element 2
    // the window title. Reordering changes how such arrays are read.
    static constexpr std::array fields{
        field<&R::executable>("executable", Presence::Nullable),
        field<&R::display_name>("displayName", Presence::Nullable),
        field<&R::window_title>("windowTitle", Presence::Nullable),
    };
};

template <>
struct RecordSpec<domain::SelectionContext> {
    using R = domain::SelectionContext;
    static constexpr std::string_view description = "struct SelectionContext";
    // An entry without a Presence argument uses the default of field; only the source application
    // is marked Nullable.
    static constexpr std::array fields{
        field<&R::id>("id"),
        field<&R::selection>("selection"),
        field<&R::context>("context"),
        field<&R::source_application>("sourceApplication", Presence::Nullable),
        field<&R::captured_at_ms>("capturedAtMs"),
    };
};

}  // namespace velnara::json
