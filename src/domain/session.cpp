/*
 * Converts sessions and history rows to and from JSON through the shared templates, driven by each
 * type's RecordSpec. Both visit functions make the same call, so the value itself decides between
 * object and array form, not the function chosen.
 */
#include "domain/session.hpp"

namespace velnara::domain {

void serialize_session(const Session& session, json::Writer& w) {
    json::write_to(w, session);
}

std::string serialize_session(const Session& session) {
    return json::write(session);
}

json::Result<Session> parse_session_json(std::string_view text) {
    return json::read_text<Session>(text);
}

json::Result<Session> visit_session_value(const json::Value& object) {
    return json::read_value<Session>(object);
}

json::Result<Session> visit_session_seq(const json::Value& array) {
    return json::read_value<Session>(array);
}

std::string serialize_session_summary(const SessionSummary& summary) {
    return json::write(summary);
}

std::string serialize_session_summaries(const std::vector<SessionSummary>& summaries) {
    return json::write(summaries);
}

}  // namespace velnara::domain
