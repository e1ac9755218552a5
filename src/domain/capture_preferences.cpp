/*
 * Supplies the default capture record, tests shortcut texts and passes the record to and from the
 * JSON layer through its RecordSpec.
 */
#include "domain/capture_preferences.hpp"

#include "shortcut/shortcut_text.hpp"
#include "text/text_rules.hpp"

namespace velnara::domain {

CapturePreferences default_capture_preferences() {
    return CapturePreferences{};
}

bool acceptable_shortcut(std::string_view text) {
    // Trimming affects only what is parsed: the caller's text keeps its surrounding white space.
    // Text that does not parse is refused before its modifiers are looked at.
    auto parsed = shortcut::parse_shortcut(text::trim_white_space(text));
    if (!parsed)
        return false;
    return parsed->has(shortcut::ModifierCtrl) || parsed->has(shortcut::ModifierAlt) ||
           parsed->has(shortcut::ModifierSuper);
}

void serialize_capture_preferences(const CapturePreferences& preferences, json::Writer& w) {
    json::write_to(w, preferences);
}

json::Result<CapturePreferences> parse_capture_preferences_json(std::string_view text) {
    return json::read_text<CapturePreferences>(text);
}

json::Result<CapturePreferences> visit_capture_preferences_value(const json::Value& v) {
    return json::read_value<CapturePreferences>(v);
}

}  // namespace velnara::domain
