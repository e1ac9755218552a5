#pragma once
// The commands on the stored conversations. Each is one history store
// operation under the history lock; every store failure, whatever its kind,
// is the one historyUnavailable error (the store's own texts never reach the
// pages).

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/command_error.hpp"
#include "domain/chat_records.hpp"
#include "domain/session.hpp"

namespace velnara::commands {

// The reply's JSON text: the summaries newest first.
[[nodiscard]] std::expected<std::string, CommandError> list_history(AppState& state);
// Nothing when no stored session has the id.
[[nodiscard]] std::expected<std::optional<domain::Session>, CommandError> load_session(
    const json::Uuid& session_id, AppState& state);
// A private session is not stored and still succeeds.
[[nodiscard]] std::expected<void, CommandError> upsert_session(const domain::Session& session,
                                                               AppState& state);
// Whether a stored session was removed.
[[nodiscard]] std::expected<bool, CommandError> delete_session(const json::Uuid& session_id,
                                                               AppState& state);
[[nodiscard]] std::expected<void, CommandError> clear_history(AppState& state);
// The stored session's file name and Markdown text; nothing is written to disk.
[[nodiscard]] std::expected<domain::ExportResult, CommandError> export_session(
    const json::Uuid& session_id, AppState& state);

}  // namespace velnara::commands
