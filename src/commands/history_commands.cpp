/*
 * Each function makes one call on state.history and passes the outcome through or_command_error,
 * which gives a store failure its CommandError form. Only the export goes further: it checks the
 * loaded session and renders it in memory.
 */
#include "commands/history_commands.hpp"

#include "services/history/markdown_export.hpp"

namespace velnara::commands {
std::expected<std::string, CommandError> list_history(AppState& state) {
    return or_command_error(state.history.list_session_rows_json());
}

std::expected<std::optional<domain::Session>, CommandError> load_session(
    const json::Uuid& session_id, AppState& state) {
    return or_command_error(state.history.load_session_row(session_id));
}

std::expected<void, CommandError> upsert_session(const domain::Session& session, AppState& state) {
    return or_command_error(state.history.upsert_session_row(session));
}

std::expected<bool, CommandError> delete_session(const json::Uuid& session_id, AppState& state) {
    return or_command_error(state.history.delete_session_row(session_id));
}

std::expected<void, CommandError> clear_history(AppState& state) {
    return or_command_error(state.history.clear_session_rows());
}

std::expected<domain::ExportResult, CommandError> export_session(const json::Uuid& session_id,
                                                                 AppState& state) {
    // Two layers come back: the expected fails when the store does, and the optional inside it is
    // empty when no stored row has the id. Both must be checked before the double dereference
    // below.
    auto session = or_command_error(state.history.load_session_row(session_id));
    if (!session)
        return std::unexpected(std::move(session.error()));
    // Only stored sessions export: a private or not yet stored one is unknown here.
    if (!*session)
        return std::unexpected(CommandError::conversation_not_found());
    const domain::Session& s = **session;
    // A stem of "notes" gives the file name "notes.md".
    return domain::ExportResult{
        .filename = history::export_file_stem(s.title) + ".md",
        .markdown = history::export_session_markdown(s, history::export_user_label),
    };
}

}  // namespace velnara::commands
