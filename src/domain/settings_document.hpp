#pragma once
// The whole settings document: the root of settings.json, the reply of
// get_settings and save_settings, and the argument of save_settings. The
// readers accept any version and any values of the right JSON type; the
// version and range rules are the settings store's.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/action_template.hpp"
#include "domain/actions/builtin_actions.hpp"
#include "domain/capture_preferences.hpp"
#include "domain/model_profile.hpp"
#include "json/read.hpp"

namespace velnara::domain {

enum class Theme { System, Light, Dark };

inline constexpr std::uint32_t current_settings_version = 2;

// Member initialisers are the defaults of the members a document may leave
// out; `version` must always be given.
struct AppSettings {
    std::uint32_t version = current_settings_version;
    Theme theme = Theme::System;
    CapturePreferences capture;
    std::vector<ModelProfile> models;
    std::vector<ActionTemplate> actions = default_actions();
    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Version 2, the system theme, the default capture preferences, no model and
// the six built-in actions: what a missing settings file stands for.
AppSettings default_settings();

// settings.json's text. Errors end with " at line L column C".
[[nodiscard]] json::Result<AppSettings> parse_settings_json(std::string_view text);
// From a parsed value: the member form (object) and the positional form
// (array); each accepts either, as the shared reader does.
[[nodiscard]] json::Result<AppSettings> visit_app_settings(const json::Value& v);
[[nodiscard]] json::Result<AppSettings> visit_app_settings_seq(const json::Value& v);

// The `settings` member of save_settings' argument object. The failure is the
// text the call is refused with (the command layer sends it as a JSON string,
// not as a command error): "invalid args `settings` for command
// `save_settings`: " followed by the reader's message, or by "command
// save_settings missing required key settings".
[[nodiscard]] std::expected<AppSettings, std::string> parse_settings_argument(
    const json::Value& arguments);

// A Theme from its name (exact); another name is the unknown-variant error.
[[nodiscard]] json::Result<Theme> visit_theme(std::string_view name);

// Compact: the replies of get_settings and save_settings.
std::string serialize_settings_reply(const AppSettings& settings);
// Pretty, two-space indent, no line break after the closing brace: settings.json.
std::string serialize_settings_file(const AppSettings& settings);

// The members of the file form, each as key and value in the writer's layout.
void write_settings_version_field(json::Writer& w, const AppSettings& settings);
void write_settings_theme_field(json::Writer& w, const AppSettings& settings);
void write_settings_capture_field(json::Writer& w, const AppSettings& settings);
void write_settings_models_field(json::Writer& w, const AppSettings& settings);
void write_settings_actions_field(json::Writer& w, const AppSettings& settings);

}  // namespace velnara::domain

namespace velnara::json {

template <>
struct EnumSpec<domain::Theme> {
    static constexpr std::array<std::string_view, 3> names{"system", "light", "dark"};
};

template <>
struct RecordSpec<domain::AppSettings> {
    using R = domain::AppSettings;
    static constexpr std::string_view description = "struct AppSettings";
    static constexpr std::array fields{
        field<&R::version>("version"),
        field<&R::theme>("theme", Presence::Defaulted),
        field<&R::capture>("capture", Presence::Defaulted),
        field<&R::models>("models", Presence::Defaulted),
        field<&R::actions>("actions", Presence::Defaulted),
    };
};

}  // namespace velnara::json
