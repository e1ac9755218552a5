#include "domain/capture_preferences.hpp"

namespace velnara::domain {

CapturePreferences default_capture_preferences() {
    return CapturePreferences{};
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
