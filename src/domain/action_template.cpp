/*
 * Connects ActionTemplate to the JSON layer through its RecordSpec and EnumSpec specialisations:
 * single templates and lists go out, and come back from text or from an already parsed value. The
 * functions add no rules of their own, so a changed key or enum name belongs there.
 */
#include "domain/action_template.hpp"

namespace velnara::domain {

void serialize_action_template(const ActionTemplate& action, json::Writer& w) {
    json::write_to(w, action);
}

std::string serialize_action_list(const std::vector<ActionTemplate>& actions) {
    return json::write(actions);
}

json::Result<ActionTemplate> parse_action_template_json(std::string_view text) {
    return json::read_text<ActionTemplate>(text);
}

json::Result<ActionTemplate> visit_action_template_value(const json::Value& v) {
    return json::read_value<ActionTemplate>(v);
}

json::Result<std::vector<ActionTemplate>> parse_action_list_json(std::string_view text) {
    return json::read_text<std::vector<ActionTemplate>>(text);
}

json::Result<std::vector<ActionTemplate>> visit_action_list_value(const json::Value& v) {
    return json::read_value<std::vector<ActionTemplate>>(v);
}

}  // namespace velnara::domain
