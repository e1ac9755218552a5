// The history commands against a real database: every store failure is the
// one historyUnavailable error, and one damaged row spoils only what reads it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "command_host.hpp"

namespace velnara::test {
namespace {

// The id and title are spliced in without escaping, so both must already be valid inside a JSON
// string. The fields left out here, such as variants and selectionContext, come back from
// load_session as an empty list or null.
std::string session_json(std::string_view id, std::string_view title, int updated) {
    return R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
           R"(","modelProfileId":"0f8e2b6a-8d3c-4f3e-9a52-1c2d3e4f5a6b","messages":[],"isPrivate":false,)"
           R"("createdAtMs":1,"updatedAtMs":)" +
           std::to_string(updated) + "}";
}

constexpr std::string_view sound_id = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view damaged_id = "22222222-2222-4222-8222-222222222222";
// Compared as the whole reply, so any extra detail from the store in an error would fail the rows
// that expect it.
constexpr std::string_view unavailable =
    R"({"code":"historyUnavailable","message":"Conversation history is unavailable."})";

TEST(HistoryCommands, ADamagedRowFailsWhatReadsItAndNothingElse) {
    CommandHost app;
    ASSERT_TRUE(
        app.call("upsert_session", R"({"session":)" + session_json(sound_id, "", 1) + "}").ok);
    ASSERT_TRUE(
        app.call("upsert_session", R"({"session":)" + session_json(damaged_id, "B", 2) + "}").ok);
    app.host.run_on_loop([&] {
        sqlite3* db = app.state->history.raw_connection_for_testing();
        // Cuts the payload off after its first key, leaving {"id": which no longer parses. The id
        // column keeps its value, so the row can still be found and deleted by id.
        const std::string sql =
            "UPDATE sessions SET payload = '{\"id\":' WHERE id = '" + std::string(damaged_id) + "'";
        // SQLITE_OK shows only that the statement ran, as an UPDATE matching no row returns it
        // too; the first list_history row below depends on the damage being there.
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    });

    const std::string sound = R"({"sessionId":")" + std::string(sound_id) + R"("})";
    const std::string damaged = R"({"sessionId":")" + std::string(damaged_id) + R"("})";
    struct Row {
        std::string name, args;
        bool ok;
        std::string expected;
    };
    // The order matters, since the rows share one database: list_history fails while the damaged
    // row exists, delete_session removes it, and the same list_history call then returns just the
    // sound session.
    const std::vector<Row> rows = {
        {"list_history", "{}", false, std::string(unavailable)},
        {"load_session", damaged, false, std::string(unavailable)},
        {"export_session", damaged, false, std::string(unavailable)},
        {"load_session", sound, true,
         R"({"id":"11111111-1111-4111-8111-111111111111","title":"","modelProfileId":"0f8e2b6a-8d3c-4f3e-9a52-1c2d3e4f5a6b",)"
         R"("messages":[],"variants":[],"selectedVariantId":null,"selectionContext":null,"sourceApplication":null,)"
         R"("isPrivate":false,"createdAtMs":1,"updatedAtMs":1})"},
        // An empty title exports under the application's name.
        {"export_session", sound, true, R"({"filename":"Velnara.md","markdown":"# \n"})"},
        {"delete_session", damaged, true, "true"},
        {"list_history", "{}", true,
         R"([{"id":"11111111-1111-4111-8111-111111111111","title":"","preview":"","updatedAtMs":1,"sourceApplication":null}])"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const Row& row : rows) {
        auto r = app.call(row.name, row.args);
        EXPECT_EQ(r.ok, row.ok) << row.name << " " << row.args;
        EXPECT_EQ(r.text, row.expected) << row.name << " " << row.args;
    }
}

}  // namespace
}  // namespace velnara::test
