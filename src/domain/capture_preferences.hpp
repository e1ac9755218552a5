#pragma once
// What the user decides about capturing selections: the `capture` member of
// the settings document. The reader checks form and types only; the ranges
// (shortcut syntax, 1000..100000 characters) are checked by the settings
// store, the shortcut rule below by the store and save_settings alike.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"

namespace velnara::domain {

// The shortcut a new installation starts with, and the ones tried in turn at
// startup when the chosen one cannot be registered.
inline constexpr std::string_view default_shortcut = "Ctrl+Alt+Z";
inline constexpr std::string_view second_shortcut = "Ctrl+Alt+X";
inline constexpr std::string_view third_shortcut = "Ctrl+Shift+Space";

// The member initialisers are the defaults: the record of a settings document
// without `capture`. Reading an object or array still demands the five
// required members; only the three defaulted ones come from here.
struct CapturePreferences {
    std::string shortcut = std::string(default_shortcut);
    bool automatic_capture = false;
    bool clipboard_fallback = true;
    bool clipboard_fallback_without_preservation = false;
    bool clipboard_replacement = false;
    bool private_mode = false;
    std::uint64_t max_selection_characters = 18000;
    std::vector<std::string> application_denylist;
    friend bool operator==(const CapturePreferences&, const CapturePreferences&) = default;
};

CapturePreferences default_capture_preferences();

// A shortcut text the user may choose: it parses once trimmed and holds Ctrl,
// Alt or the Windows key (Shift alone is not enough for a system-wide shortcut).
bool acceptable_shortcut(std::string_view text);

// The `capture` object in the writer's layout (compact for replies, pretty in the file).
void serialize_capture_preferences(const CapturePreferences& preferences, json::Writer& w);

[[nodiscard]] json::Result<CapturePreferences> parse_capture_preferences_json(
    std::string_view text);
[[nodiscard]] json::Result<CapturePreferences> visit_capture_preferences_value(
    const json::Value& v);

}  // namespace velnara::domain

namespace velnara::json {

template <>
struct RecordSpec<domain::CapturePreferences> {
    using R = domain::CapturePreferences;
    static constexpr std::string_view description = "struct CapturePreferences";
    static constexpr std::array fields{
        field<&R::shortcut>("shortcut"),
        field<&R::automatic_capture>("automaticCapture"),
        field<&R::clipboard_fallback>("clipboardFallback"),
        field<&R::clipboard_fallback_without_preservation>("clipboardFallbackWithoutPreservation",
                                                           Presence::Defaulted),
        field<&R::clipboard_replacement>("clipboardReplacement", Presence::Defaulted),
        field<&R::private_mode>("privateMode"),
        field<&R::max_selection_characters>("maxSelectionCharacters"),
        field<&R::application_denylist>("applicationDenylist", Presence::Defaulted),
    };
};

}  // namespace velnara::json
