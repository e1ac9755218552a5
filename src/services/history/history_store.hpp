#pragma once
// The conversation history: one SQLite row per stored session, its payload the
// session's JSON text. Keeps only the newest 200 sessions, never stores a
// private one, and drops inline image data before writing.
//
// HistoryStore owns the one connection of the process and the history lock
// that guards it; each operation holds the lock for its database work only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/session.hpp"

struct sqlite3;

namespace velnara::history {

enum class HistoryError : std::uint8_t {
    Database,        // any SQLite failure: open, prepare, bind, step, column, BEGIN, COMMIT
    InvalidSession,  // a stored payload is not a session, or a session cannot be written
};

// "history database is unavailable" / "stored session is invalid".
std::string_view history_error_text(HistoryError error);

// How many sessions the store keeps; every store prunes to this many.
inline constexpr std::int64_t history_keep_limit = 200;

class HistoryStore {
  public:
    // Creates the file's directory with its parents (0700), opens (creating,
    // 0600) the database and applies the schema. A database that others can
    // read is first made 0600. Any failure is Database.
    [[nodiscard]] static std::expected<HistoryStore, HistoryError> open(
        const std::filesystem::path& path);

    HistoryStore(HistoryStore&&) noexcept;
    HistoryStore& operator=(HistoryStore&&) noexcept;
    ~HistoryStore();

    // Summaries newest first (updated_at_ms, then id, both descending). The
    // first row that fails ends the whole list; no row is skipped.
    [[nodiscard]] std::expected<std::vector<domain::SessionSummary>, HistoryError>
    list_session_rows();
    // The same list as the list_history reply's JSON text (what
    // domain::serialize_session_summaries gives for it), written as the rows
    // are read.
    [[nodiscard]] std::expected<std::string, HistoryError> list_session_rows_json();
    // Nothing when no row has the id.
    [[nodiscard]] std::expected<std::optional<domain::Session>, HistoryError> load_session_row(
        const json::Uuid& id);
    // Whether a row was removed.
    [[nodiscard]] std::expected<bool, HistoryError> delete_session_row(const json::Uuid& id);
    [[nodiscard]] std::expected<void, HistoryError> clear_session_rows();
    // Inserts or replaces the session's row and prunes to the keep limit, in
    // one transaction; a failure leaves the rows as they were. A private
    // session succeeds without writing anything.
    [[nodiscard]] std::expected<void, HistoryError> upsert_session_row(
        const domain::Session& session);

    // The connection itself, for tests that need to make SQLite fail. Use it
    // only while no operation runs.
    sqlite3* raw_connection_for_testing();

  private:
    struct Impl;
    explicit HistoryStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The history list's row for one session: title, the first telling message
// collapsed to at most 90 characters, time and application name.
domain::SessionSummary build_session_summary(const domain::Session& session);

// The list row of a stored payload read without building the session, in
// one pass: the members before the messages and the messages up to the
// telling one from the front, the last members (source application to
// update time, in the writer's order) from the end; what lies between is not
// looked at. The strings the row shows are checked as the reader checks
// them. Nothing when the text is not in a form this reads (another order, an
// escaped key, the array form, a member the row needs in another shape); the
// list then reads it whole, which reports what is wrong. Every payload was
// checked when it was stored, so what is not looked at was valid then; a row
// damaged there since is listed, and loading that session reports it.
std::optional<domain::SessionSummary> summarize_stored_session(std::string_view payload);
// The same row appended to `out` as the JSON writer writes its summary;
// false (and `out` as it was, or longer) when summarize_stored_session gives
// nothing.
bool append_stored_summary_json(std::string_view payload, std::string& out);

// The copy that gets stored: every image part whose URL begins with "data:"
// (exactly) gets an empty URL, in messages and in answer variants alike.
domain::Session strip_inline_images(domain::Session session);

}  // namespace velnara::history
