/*
 * Reads settings from text or parsed values and writes them in two ways. The compact reply follows
 * the RecordSpec, while the file form is built member by member by the write functions, which
 * share one Writer and need its object to be open. A new member therefore needs both a RecordSpec
 * entry and a write call in serialize_settings_file, or the file will lack it.
 */
#include "domain/settings_document.hpp"

namespace velnara::domain {
namespace {

constexpr std::string_view settings_argument = "settings";
constexpr std::string_view save_settings_command = "save_settings";

std::string invalid_argument(std::string_view error) {
    return "invalid args `" + std::string(settings_argument) + "` for command `" +
           std::string(save_settings_command) + "`: " + std::string(error);
}

}  // namespace

AppSettings default_settings() {
    return AppSettings{};
}

json::Result<AppSettings> parse_settings_json(std::string_view text) {
    return json::read_text<AppSettings>(text);
}

json::Result<AppSettings> visit_app_settings(const json::Value& v) {
    return json::read_value<AppSettings>(v);
}

json::Result<AppSettings> visit_app_settings_seq(const json::Value& v) {
    return json::read_value<AppSettings>(v);
}

std::expected<AppSettings, std::string> parse_settings_argument(const json::Value& arguments) {
    // Arguments that are not an object take the same path as an object without the key, so both
    // are refused with the missing-key text.
    const json::Value* settings =
        arguments.is_object() ? arguments.find(settings_argument) : nullptr;
    if (!settings) {
        return std::unexpected(invalid_argument("command " + std::string(save_settings_command) +
                                                " missing required key " +
                                                std::string(settings_argument)));
    }
    json::Result<AppSettings> read =
        settings->is_array() ? visit_app_settings_seq(*settings) : visit_app_settings(*settings);
    // Only the message of the reader's error is kept, placed after the shared prefix.
    if (!read)
        return std::unexpected(invalid_argument(read.error().message));
    return std::move(*read);
}

json::Result<Theme> visit_theme(std::string_view name) {
    const auto& names = json::EnumSpec<Theme>::names;
    // The index found is also the enum value: "light" is at 1, which is Theme::Light. The names
    // must stay in the enumerators' order, or the cast yields the wrong theme.
    const int i = json::find_name(names, name);
    if (i < 0)
        return std::unexpected(json::unknown_variant(name, names));
    return static_cast<Theme>(i);
}

std::string serialize_settings_reply(const AppSettings& settings) {
    return json::write(settings);
}

void write_settings_version_field(json::Writer& w, const AppSettings& settings) {
    w.key("version");
    json::write_to(w, settings.version);
}

void write_settings_theme_field(json::Writer& w, const AppSettings& settings) {
    w.key("theme");
    json::write_to(w, settings.theme);
}

void write_settings_capture_field(json::Writer& w, const AppSettings& settings) {
    w.key("capture");
    serialize_capture_preferences(settings.capture, w);
}

// An empty list still opens and closes the array, so the key is written either way.
void write_settings_models_field(json::Writer& w, const AppSettings& settings) {
    w.key("models");
    w.begin_array();
    for (const ModelProfile& profile : settings.models)
        serialize_model_profile_pretty(profile, w);
    w.end_array();
}

void write_settings_actions_field(json::Writer& w, const AppSettings& settings) {
    w.key("actions");
    w.begin_array();
    for (const ActionTemplate& action : settings.actions)
        serialize_action_template(action, w);
    w.end_array();
}

// The calls below fix the member order in the file, the same order as the RecordSpec.
std::string serialize_settings_file(const AppSettings& settings) {
    json::Writer w(json::Layout::Pretty);
    w.begin_object();
    write_settings_version_field(w, settings);
    write_settings_theme_field(w, settings);
    write_settings_capture_field(w, settings);
    write_settings_models_field(w, settings);
    write_settings_actions_field(w, settings);
    w.end_object();
    return w.take();
}

}  // namespace velnara::domain
