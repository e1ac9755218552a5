// The history store over a real SQLite file: schema, store and prune, the
// privacy and inline-image rules, ordering, corrupt rows and failed stores.

#include "services/history/history_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unicode/uchar.h>

#include <chrono>
#include <functional>
#include <thread>

#include "json/raw_text.hpp"
#include "services/history/session_builder.hpp"
#include "support/temp_dir.hpp"

namespace velnara::history {
namespace {

using test::make_session;
using test::uuid_n;

// A second, independent connection: what another program (or the sqlite3
// tool) sees in the file.
class Inspector {
  public:
    // Opens without SQLITE_OPEN_CREATE, so a missing file is reported instead of an empty database
    // being made in its place. A constructor cannot use ASSERT, which returns from the function,
    // so the failure is recorded and the test runs on.
    explicit Inspector(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
    }
    // Closing rolls back a transaction this connection still holds, so an Inspector that goes out
    // of scope leaves no lock on the file. A null handle is accepted.
    ~Inspector() { sqlite3_close_v2(db_); }
    // Runs the first statement in sql and gives its result as text, integers included, which is
    // why the tests compare counts with "200" and not 200. A statement that does not compile
    // records a failure and gives no rows.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // SQLite owns this text and may drop it at the next step, so it is copied into the
                // row at once. A null pointer stands for SQL NULL and is written as "NULL", the
                // same as a stored text of that spelling.
                const auto* t = sqlite3_column_text(st, i);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }
    // Runs several statements separated by semicolons and stops at the first that fails. A BEGIN
    // that ran before the failure stays open on this connection until it is rolled back or closed.
    // The message is allocated by SQLite and must go back through sqlite3_free.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << (error ? error : "exec failed");
            sqlite3_free(error);
        }
    }

  private:
    sqlite3* db_ = nullptr;
};

// Each test starts with a new store on its own file. Tests work through the store and look at, or
// disturb, the same file through an Inspector. Member order matters: path is built from dir, and
// the store, declared last, is destroyed first, so its connection closes before dir goes away.
class HistoryStoreTest : public ::testing::Test {
  protected:
    // A failed ASSERT here makes gtest skip the test body, so tests may use the store without
    // checking that it is there.
    void SetUp() override {
        auto opened = HistoryStore::open(path);
        ASSERT_TRUE(opened.has_value());
        store.emplace(std::move(*opened));
    }
    // Sessions 1..200 at times 1001..1200, written in one transaction from
    // outside (one store call per row would wait on 200 disk flushes).
    void seed_200() {
        // Relies on SetUp having opened the store, which creates the table. These rows go round
        // upsert_session_row, so nothing is pruned while they are written.
        Inspector db(path);
        std::string sql = "BEGIN;";
        for (long n = 1; n <= 200; ++n) {
            auto s = make_session(n, 1000 + n);
            // The payload is put between single quotes as it stands, so the text of make_session
            // must not contain a single quote.
            sql += "INSERT INTO sessions VALUES ('" + s.id.to_string() + "', " +
                   std::to_string(s.updated_at_ms) + ", '" + domain::serialize_session(s) + "');";
        }
        db.exec(sql + "COMMIT;");
    }
    // Ids in the order the store lists them. ASSERT cannot be used in a function that returns a
    // value, so a failed list is recorded and comes back as an empty vector.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        auto summaries = store->list_session_rows();
        EXPECT_TRUE(summaries.has_value());
        for (const auto& s : summaries.value_or(std::vector<domain::SessionSummary>{}))
            ids.push_back(s.id.to_string());
        return ids;
    }

    test::TempDir dir;
    // Neither data nor nested is created by the fixture, so opening the store has to make both
    // directories.
    std::filesystem::path path = dir / "data" / "nested" / "history.sqlite3";
    // Optional so that SetUp can fill it after checking the result, and so that a test can close
    // the connection with reset() before it opens the file again.
    std::optional<HistoryStore> store;
};

// SQLite keeps the text of a CREATE statement with its inner line breaks and spaces, so the
// indentation in the expected strings counts. Reformatting the SQL in the store makes this test
// fail even when the schema is the same.
TEST_F(HistoryStoreTest, SchemaAndUserVersionAsCreated) {
    Inspector db(path);
    EXPECT_EQ(db.one("PRAGMA user_version"), "1");
    EXPECT_EQ(db.one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'sessions'"),
              "CREATE TABLE sessions (\n"
              "                    id TEXT PRIMARY KEY NOT NULL,\n"
              "                    updated_at_ms INTEGER NOT NULL,\n"
              "                    payload TEXT NOT NULL\n"
              "                 )");
    EXPECT_EQ(
        db.one(
            "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'sessions_updated_at'"),
        "CREATE INDEX sessions_updated_at\n"
        "                    ON sessions(updated_at_ms DESC)");
    // The index is descending on updated_at_ms.
    auto xinfo =
        db.rows("SELECT name, desc FROM pragma_index_xinfo('sessions_updated_at') WHERE key = 1");
    // index_xinfo also lists the rowid that SQLite adds to an index entry, with key = 0. The
    // filter on key = 1 leaves the one declared column.
    ASSERT_EQ(xinfo.size(), 1u);
    EXPECT_EQ(xinfo[0], (std::vector<std::string>{"updated_at_ms", "1"}));
    EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master"), "3");  // table, its key's index, ours

    // Opening again keeps the rows and sets the version again.
    ASSERT_TRUE(store->upsert_session_row(make_session(1, 1000)).has_value());
    // A version the store did not write is neither refused nor kept: opening sets it back to 1 and
    // leaves the row alone. The store is closed first so that the check is about a new open.
    db.exec("PRAGMA user_version = 7");
    store.reset();
    ASSERT_TRUE(HistoryStore::open(path).has_value());
    EXPECT_EQ(db.one("PRAGMA user_version"), "1");
    EXPECT_EQ(db.one("SELECT count(*) FROM sessions"), "1");
}

// Permission bits as a number that can be compared with an octal literal. The mask drops the value
// for unknown permissions but keeps the set-id and sticky bits, so one of those would fail the
// comparison too.
unsigned mode_of(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions() &
                                 std::filesystem::perms::mask);
}

TEST_F(HistoryStoreTest, TheDatabaseAndItsJournalAreForTheUserAlone) {
    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    EXPECT_EQ(mode_of(dir / "data" / "nested"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    {
        // SQLite's journal exists while a write is under way.
        Inspector db(path);
        // The insert is what makes SQLite create the rollback journal, and the file goes when the
        // transaction ends. The mode therefore has to be read between this call and the ROLLBACK.
        // SQLite gives the journal the mode of its database.
        db.exec("BEGIN IMMEDIATE; INSERT INTO sessions VALUES ('x', 1, '{}');");
        EXPECT_EQ(mode_of(path.string() + "-journal"), 0600u);
        db.exec("ROLLBACK;");
    }

    // A database others can read is tightened; other modes are the user's.
    store.reset();
    for (const auto& [given, opened] : std::vector<std::pair<unsigned, unsigned>>{
             {0644, 0600}, {0640, 0600}, {0604, 0600}, {0600, 0600}, {0700, 0700}}) {
        std::filesystem::permissions(path, std::filesystem::perms(given));
        // The store opened here is a temporary that closes at the end of the statement, so the
        // next round starts with no connection to the file. The mode must stay tightened after
        // that close.
        ASSERT_TRUE(HistoryStore::open(path).has_value());
        EXPECT_EQ(mode_of(path), opened) << std::oct << given;
    }
}

TEST_F(HistoryStoreTest, OpenFailsWithDatabase) {
    // A plain file stands where a directory is needed, so the parent of the database cannot be
    // created.
    test::write_file(dir / "file", "x");
    EXPECT_EQ(HistoryStore::open(dir / "file" / "history.sqlite3").error(), HistoryError::Database);
    // SQLite reads the header lazily: opening a file of 4096 'z' bytes succeeds, and the error
    // comes with the first statement that touches the file. The store must run such a statement
    // before it reports success.
    test::write_file(dir / "not-a-database.sqlite3", std::string(4096, 'z'));
    EXPECT_EQ(HistoryStore::open(dir / "not-a-database.sqlite3").error(), HistoryError::Database);
    EXPECT_EQ(history_error_text(HistoryError::Database), "history database is unavailable");
    EXPECT_EQ(history_error_text(HistoryError::InvalidSession), "stored session is invalid");
}

TEST_F(HistoryStoreTest, StoreLoadReplaceDeleteClear) {
    auto first = make_session(1, 5000, "First");
    ASSERT_TRUE(store->upsert_session_row(first).has_value());
    // A load has three outcomes: an error, success without a session, and success with one.
    // Comparing with the session itself passes only for the last, with equal contents.
    EXPECT_EQ(store->load_session_row(first.id).value(), first);

    auto changed = first;
    changed.title = "Renamed";
    changed.updated_at_ms = 4000;  // the store keeps the session's own time, even an older one
    ASSERT_TRUE(store->upsert_session_row(changed).has_value());
    Inspector db(path);
    EXPECT_EQ(db.one("SELECT count(*) FROM sessions"), "1");
    EXPECT_EQ(db.one("SELECT updated_at_ms FROM sessions"), "4000");
    EXPECT_EQ(db.one("SELECT payload FROM sessions"), domain::serialize_session(changed));
    EXPECT_EQ(store->load_session_row(first.id).value(), changed);

    // An id that is not stored: no session, and deleting it removes nothing.
    EXPECT_EQ(store->load_session_row(uuid_n(2)).value(), std::nullopt);
    // The bool tells whether a row was removed. Deleting an unknown id is a success that says
    // false, not an error.
    EXPECT_FALSE(store->delete_session_row(uuid_n(2)).value());
    EXPECT_TRUE(store->delete_session_row(first.id).value());
    EXPECT_EQ(store->load_session_row(first.id).value(), std::nullopt);

    for (long n = 1; n <= 3; ++n)
        ASSERT_TRUE(store->upsert_session_row(make_session(n, n)).has_value());
    ASSERT_TRUE(store->clear_session_rows().has_value());
    EXPECT_TRUE(store->list_session_rows().value().empty());
}

TEST_F(HistoryStoreTest, PrivateSessionsAreNeverStored) {
    auto kept = make_session(1, 1000, "Kept");
    ASSERT_TRUE(store->upsert_session_row(kept).has_value());
    // Has the same id as the session already stored. Storing the private version must report
    // success yet neither replace nor remove the earlier row.
    auto secret = make_session(1, 2000, "Private version");
    secret.is_private = true;
    EXPECT_TRUE(store->upsert_session_row(secret).has_value());
    // The second case uses an id with no row yet, and the call must not create one.
    auto other = make_session(2, 3000);
    other.is_private = true;
    EXPECT_TRUE(store->upsert_session_row(other).has_value());

    EXPECT_EQ(store->load_session_row(kept.id).value(), kept);
    EXPECT_EQ(store->load_session_row(other.id).value(), std::nullopt);
}

TEST_F(HistoryStoreTest, InlineImageDataIsDroppedBeforeWriting) {
    auto session = make_session(1, 1000);
    // The four parts mark the edges of the rule: a data: URL, the same scheme in capitals, an
    // ordinary URL, and a text that merely begins with data:.
    session.messages[0].content = {
        domain::ImagePart{"data:image/png;base64,AAAA", "high"},
        domain::ImagePart{"DATA:image/png;base64,BBBB", std::nullopt},
        domain::ImagePart{"https://example.com/a.png", std::nullopt},
        domain::TextPart{"data: stays in text"},
    };
    // A variant has content of its own, apart from the messages, and the same rule must reach it.
    domain::AssistantVariant variant;
    variant.id = uuid_n(50);
    variant.message_id = session.messages[1].id;
    variant.content = {domain::ImagePart{"data:,x", std::nullopt}};
    session.variants.push_back(variant);
    ASSERT_TRUE(store->upsert_session_row(session).has_value());

    auto expected = session;
    // The image part stays in its place with its detail, and just its URL is emptied, so the
    // number and order of parts do not change. The part written with DATA: is not altered here:
    // the prefix is matched in lower case, and that image comes back as it was given.
    expected.messages[0].content[0] = domain::ImagePart{"", "high"};
    expected.variants[0].content[0] = domain::ImagePart{"", std::nullopt};
    EXPECT_EQ(store->load_session_row(session.id).value(), expected);
    // Looks at the stored text itself, since a load alone could not tell data dropped before
    // writing from data dropped while reading. instr gives 0 when the text is not found.
    EXPECT_EQ(Inspector(path).one("SELECT instr(payload, 'AAAA') FROM sessions"), "0");
}

TEST_F(HistoryStoreTest, KeepsTheNewest200) {
    // The steps below build on one another. Session 201 pushes out session 1 (time 1001), session
    // 300 (time 5) goes at once, and so session 2 (time 1002) is the oldest when the tie is tried.
    seed_200();
    Inspector db(path);
    EXPECT_EQ(db.one("SELECT count(*) FROM sessions"), "200");

    // The 201st removes the oldest.
    ASSERT_TRUE(store->upsert_session_row(make_session(201, 5000)).has_value());
    EXPECT_EQ(db.one("SELECT count(*) FROM sessions"), "200");
    EXPECT_EQ(store->load_session_row(uuid_n(1)).value(), std::nullopt);
    EXPECT_TRUE(store->load_session_row(uuid_n(2)).value().has_value());

    // One older than all 200 is stored and pruned in the same call.
    EXPECT_TRUE(store->upsert_session_row(make_session(300, 5)).has_value());
    EXPECT_EQ(store->load_session_row(uuid_n(300)).value(), std::nullopt);
    EXPECT_EQ(db.one("SELECT count(*) FROM sessions"), "200");

    // Equal times: the smallest id text is the oldest.
    ASSERT_TRUE(store->upsert_session_row(make_session(400, 1002)).has_value());
    // Sessions 2 and 400 both have time 1002, which makes 201 rows with two candidates for
    // removal. The id text decides, and the row just written is the one that stays.
    EXPECT_EQ(store->load_session_row(uuid_n(2)).value(), std::nullopt);
    EXPECT_TRUE(store->load_session_row(uuid_n(400)).value().has_value());
}

TEST_F(HistoryStoreTest, ListsNewestFirstTiesByIdDescending) {
    // Stored in the order 3, 1, 2, 4, which is neither the expected order nor its reverse, so a
    // list in order of insertion would fail. Session 4 has a negative time and must sort as a
    // number, last.
    ASSERT_TRUE(store->upsert_session_row(make_session(3, 10)).has_value());
    ASSERT_TRUE(store->upsert_session_row(make_session(1, 20)).has_value());
    ASSERT_TRUE(store->upsert_session_row(make_session(2, 20)).has_value());
    ASSERT_TRUE(store->upsert_session_row(make_session(4, -5)).has_value());
    EXPECT_EQ(listed_ids(),
              (std::vector<std::string>{uuid_n(2).to_string(), uuid_n(1).to_string(),
                                        uuid_n(3).to_string(), uuid_n(4).to_string()}));
    auto summaries = store->list_session_rows().value();
    EXPECT_EQ(summaries[0].title, "Session");
    EXPECT_EQ(summaries[0].preview, "question 2");
    EXPECT_EQ(summaries[0].updated_at_ms, 20);
}

TEST_F(HistoryStoreTest, ACorruptRowFailsTheListButNotOtherLoads) {
    auto good = make_session(1, 1000);
    ASSERT_TRUE(store->upsert_session_row(good).has_value());
    Inspector db(path);
    const std::string bad_id = uuid_n(2).to_string();
    // Written from outside because the store would not produce such a payload. The closing brace
    // is missing, so the text is not even JSON.
    db.exec("INSERT INTO sessions VALUES ('" + bad_id + "', 500, '{\"id\": \"not a session\"')");

    // The list is all or nothing: one bad row gives an error and not a shorter list. A load reads
    // the row it was asked for, so the good session remains within reach.
    EXPECT_EQ(store->list_session_rows().error(), HistoryError::InvalidSession);
    EXPECT_EQ(store->load_session_row(good.id).value(), good);
    EXPECT_EQ(store->load_session_row(uuid_n(2)).error(), HistoryError::InvalidSession);
    // Replacing the row mends the list.
    ASSERT_TRUE(store->upsert_session_row(make_session(2, 500)).has_value());
    EXPECT_EQ(store->list_session_rows().value().size(), 2u);
}

// The reply lists rows of every size in order, small and large taking turns
// and the small ones filling more than one batch; a text that is no session
// fails it wherever it stands, before rows of either size or last.
TEST_F(HistoryStoreTest, TheReplyListsRowsOfEverySizeInOrder) {
    // Stored texts from under 1 KB to over 9 KB, two of them 4096 and 4097 bytes.
    const std::size_t sizes[] = {10, 3300, 3414, 3415, 9000, 100};
    // Replaces the whole table in one transaction, so a call also clears what an earlier round
    // damaged. Counts stay below the store's limit of 200.
    auto seed = [&](long count) {
        Inspector db(path);
        std::string sql = "BEGIN; DELETE FROM sessions;";
        for (long n = 1; n <= count; ++n) {
            auto s = make_session(n, 1000 + n);
            // n modulo 6 chooses the filler: session 1 gets 3300 characters, session 4 gets 9000
            // and session 6 gets 10. Neighbours in the list therefore differ in size.
            s.messages.front().content.push_back(
                domain::TextPart{std::string(sizes[n % std::size(sizes)], 'w')});
            sql += "INSERT INTO sessions VALUES ('" + s.id.to_string() + "', " +
                   std::to_string(s.updated_at_ms) + ", '" + domain::serialize_session(s) + "');";
        }
        db.exec(sql + "COMMIT;");
    };
    seed(120);
    auto rows = store->list_session_rows();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 120u);
    // The JSON reply must equal, byte for byte, what serializing the typed rows gives, so the two
    // list calls cannot drift apart.
    EXPECT_EQ(store->list_session_rows_json().value(), domain::serialize_session_summaries(*rows));

    // Listed newest first: 120 stands first, 1 last.
    for (const long bad : {1L, 60L, 61L, 64L, 120L}) {
        SCOPED_TRACE(bad);
        // Seeds again each round so that exactly one row is bad. Session n stands at place 121 -
        // n: 120 is first, 64 is 57th, 61 and 60 are 60th and 61st, and 1 is last. With 1, the
        // call must fail after 119 good rows.
        seed(120);
        Inspector db(path);
        db.exec("UPDATE sessions SET payload = '{\"id\": \"not a session\"' WHERE id = '" +
                uuid_n(bad).to_string() + "'");
        EXPECT_EQ(store->list_session_rows_json().error(), HistoryError::InvalidSession);
        EXPECT_EQ(store->list_session_rows().error(), HistoryError::InvalidSession);
    }
}

// The list reads only what its rows show; each stored text must list as the
// whole session read from it would, and a text that is no session fails it.
TEST_F(HistoryStoreTest, ListRowsMatchTheWholeSessionForEveryStoredForm) {
    using domain::MessageRole;
    // Gives the writer's text of session 7 with the messages that build adds. The id, the time
    // 5000 and the escaped quotes in the title are fixed here, and the replacements further down
    // search for the id and the time as written.
    auto session = [](auto&& build) {
        domain::Session s = make_session(7, 5000, "T\u00edtle \"q\"");
        s.messages.clear();
        build(s);
        return domain::serialize_session(s);
    };
    // The visible user message comes last, after a system, a hidden and an assistant message, so a
    // reader that stops at the first likely message gets the wrong preview. Its white space must
    // also collapse to "the question".
    const std::string plain = session([](domain::Session& s) {
        s.messages.push_back(test::text_message(MessageRole::System, "sys"));
        s.messages.push_back(test::text_message(MessageRole::User, "hidden", true));
        s.messages.push_back(test::text_message(MessageRole::Assistant, "answer  one"));
        s.messages.push_back(test::text_message(MessageRole::User, "  the\nquestion "));
        s.source_application = domain::SourceApplication{"ed.exe", std::nullopt, "W"};
    });
    // With the one user message hidden, the preview falls to the assistant, whose display content
    // takes the place of its parts.
    const std::string assistant_only = session([](domain::Session& s) {
        s.messages.push_back(test::text_message(MessageRole::User, "hidden", true));
        s.messages.push_back(test::text_message(MessageRole::Assistant, "first"));
        s.messages.back().display_content = "shown instead";
        s.source_application = domain::SourceApplication{"ed.exe", "Editor", std::nullopt};
    });
    // A session without messages is still valid to list, with an empty preview.
    const std::string empty = session([](domain::Session&) {});
    // Long texts: the row reads only the start of a text unless white space swallows it.
    std::string cjk_lines;
    // Mixes wide characters, an astral one, and characters that JSON escapes, so a reader that
    // stops early can meet a cut inside an escape or a multi-byte sequence.
    while (cjk_lines.size() < 5000)
        cjk_lines += "\u8df3\u8fc7 \"q\"\t\U0001F600\n  ";
    const std::string long_texts = session([&](domain::Session& s) {
        auto m = test::text_message(MessageRole::User, cjk_lines);
        m.content.push_back(domain::ImagePart{"https://x/y.png", std::nullopt});
        m.content.push_back(domain::TextPart{std::string(3000, 'x')});
        s.messages.push_back(m);
    });
    // Here a fixed number of leading bytes is not enough. The reader has to pass 3000 spaces to
    // find "late", then 1500 newlines to find "second part", and both belong to the preview.
    const std::string white_space_first = session([&](domain::Session& s) {
        auto m = test::text_message(MessageRole::User, std::string(3000, ' ') + "\n\tlate");
        m.content.push_back(domain::TextPart{std::string(1500, '\n') + "second part " + cjk_lines});
        s.messages.push_back(m);
    });
    const std::string long_display = session([&](domain::Session& s) {
        s.messages.push_back(test::text_message(MessageRole::Assistant, "a"));
        s.messages.back().display_content = std::string(2000, '\x01') + cjk_lines;
    });
    // The same members in the array form, in field order.
    auto array_form = [](const std::string& object) {
        // Turns the outer object alone into an array: {"a":1,"b":{"c":2}} becomes [1,{"c":2}]. The
        // size check leaves out the comma before the first value, when out holds just the bracket.
        std::string out = "[";
        json::raw::for_each_member(object, [&](std::string_view, std::string_view value) {
            out += (out.size() > 1 ? "," : "");
            out += value;
            return true;
        });
        return out + "]";
    };
    auto replace = [](std::string text, std::string_view from, std::string_view to) {
        // Changes the first match only. A pattern that is not found is a failure, since the case
        // would otherwise quietly test the unchanged text.
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Some of these texts are valid sessions and some are not, and the list does not say which.
    // The loop below asks the full parser, so a new case needs no expected result of its own. A
    // case must not contain a single quote, because it is placed in an SQL literal.
    const std::string cases[] = {
        plain,
        assistant_only,
        empty,
        long_texts,
        white_space_first,
        long_display,
        array_form(plain),
        " \n" + replace(plain, "{\"id\":", "{ \"ti\\u0074le\" : \"escaped key\" , \"id\" :") + "\t",
        replace(plain, "\"isPrivate\":false", "\"isPrivate\":false,\"unknown\":1"),
        replace(plain, "\"isPrivate\":false", "\"isPrivate\":false,\"title\":\"again\""),
        replace(plain, "\"isPrivate\":false,", ""),
        replace(plain, "\"role\":\"system\"", "\"role\":\"nobody\""),
        replace(plain, "\"hidden\":true", "\"hidden\":\"yes\""),
        // The writer's form around a message or a part in another form.
        replace(plain, ",\"modelName\":null", ""),
        replace(plain, "{\"type\":\"text\",\"text\":\"  the",
                "{ \"type\":\"text\",\"text\":\"  the"),
        replace(plain, "\"sourceApplication\":{", "\"sourceApplication\":{\"extra\":1,"),
        replace(plain, "\"updatedAtMs\":5000", "\"updatedAtMs\":5e3"),
        replace(plain, "\"title\":", "\"title\":7,\"x\":"),
        // The session's id in forms other than the writer's, each byte class at each end.
        replace(plain, "\"00000000-0000-4000-8000-000000000007\"",
                "\"A0000000-0000-4000-8000-00000000000F\""),
        replace(plain, "\"00000000-0000-4000-8000-000000000007\"",
                "\"g0000000-0000-4000-8000-00000000000/\""),
        replace(plain, "\"00000000-0000-4000-8000-000000000007\"",
                "\"000000000-000-4000-8000-000000000007\""),
        replace(plain, "\"00000000-0000-4000-8000-000000000007\"",
                "\"00000000-0000-4000-8000-00000000000:\""),
        replace(plain, "\"00000000-0000-4000-8000-000000000007\"",
                "\"00000000000040008000000000000007\""),
        plain.substr(0, plain.size() - 1),
        "[]",
        "null",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(store->clear_session_rows().has_value());
        Inspector db(path);
        // The id and time columns hold the same values in every case, even where the payload has
        // another id or time. The expected row is built from the payload, so the columns must not
        // show through in the list.
        db.exec("INSERT INTO sessions VALUES ('" + uuid_n(7).to_string() + "', 5000, '" + text +
                "')");
        auto listed = store->list_session_rows();
        auto reply = store->list_session_rows_json();
        // The full parser is the judge: what it refuses, both list calls must refuse, and what it
        // accepts must list as the summary built from the parsed session.
        auto whole = domain::parse_session_json(text);
        if (!whole) {
            ASSERT_FALSE(listed.has_value());
            EXPECT_EQ(listed.error(), HistoryError::InvalidSession);
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), HistoryError::InvalidSession);
            continue;
        }
        ASSERT_TRUE(listed.has_value());
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front(), build_session_summary(*whole));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, domain::serialize_session_summaries({build_session_summary(*whole)}));
    }
}

// Stored texts of many forms (the writer's, white space between tokens,
// escapes, the array forms, members out of order or left out) listed
// through the store give exactly the reply text kept beside them.
TEST_F(HistoryStoreTest, AFixtureListsAsItsGoldenReply) {
    const auto data = std::filesystem::path(VELNARA_HISTORY_TEST_DATA);
    const std::string fixture = test::read_file(data / "list_rows.jsonl");
    // Rows are written on the store's own connection with bound values, so a payload may contain
    // quotes. Going through upsert_session_row would store the writer's form and lose the forms
    // this test is about.
    sqlite3* db = store->raw_connection_for_testing();
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO sessions VALUES (?1, ?2, ?3)", -1, &insert, nullptr),
        SQLITE_OK);
    std::size_t rows = 0;
    // Walks the lines by offset. A last line without a newline ends at the end of the text, and
    // blank lines are skipped: "a\n\nb" gives "a" and "b".
    for (std::size_t at = 0; at < fixture.size();) {
        std::size_t next = fixture.find('\n', at);
        if (next == std::string::npos)
            next = fixture.size();
        const std::string payload = fixture.substr(at, next - at);
        at = next + 1;
        if (payload.empty())
            continue;
        auto session = domain::parse_session_json(payload);
        ASSERT_TRUE(session.has_value()) << payload;
        // The quick reader may decline a form it does not handle, which is no failure here. When
        // it does answer, the answer must match the full parse.
        if (auto quick = summarize_stored_session(payload)) {
            EXPECT_EQ(*quick, build_session_summary(*session)) << payload;
        }
        // The id string is a temporary that dies at the end of this statement, before the insert
        // runs. SQLITE_TRANSIENT makes SQLite take its own copy.
        sqlite3_bind_text(insert, 1, session->id.to_string().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, session->updated_at_ms);
        sqlite3_bind_text(insert, 3, payload.data(), static_cast<int>(payload.size()),
                          SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // A statement that has run must be reset before new values can be bound to it for the next
        // line.
        sqlite3_reset(insert);
        ++rows;
    }
    sqlite3_finalize(insert);
    // Guards against a fixture that was cut short or read only in part. Adding a line to it means
    // changing this number and the golden file.
    ASSERT_EQ(rows, 24u);

    const std::string golden = test::read_file(data / "list_rows.golden.json");
    auto listed = store->list_session_rows();
    ASSERT_TRUE(listed.has_value());
    // The comparison is exact, so even a newline at the end of the golden file counts.
    EXPECT_EQ(domain::serialize_session_summaries(*listed), golden);
    EXPECT_EQ(store->list_session_rows_json().value(), golden);
}

TEST_F(HistoryStoreTest, AListAfterAChangeByAnyConnectionShowsTheChange) {
    ASSERT_TRUE(store->upsert_session_row(make_session(1, 1000, "First")).has_value());
    ASSERT_EQ(store->list_session_rows().value().size(), 1u);
    ASSERT_EQ(store->list_session_rows().value().size(), 1u);  // the same rows, listed again

    const std::string bad_id = uuid_n(2).to_string();
    {
        // The scope closes the other connection before the list is asked for, so the change is
        // committed and no lock remains.
        Inspector other(path);
        other.exec("INSERT INTO sessions VALUES ('" + bad_id + "', 500, '{\"id\":')");
    }
    EXPECT_EQ(store->list_session_rows().error(), HistoryError::InvalidSession);
    {
        Inspector other(path);
        other.exec("DELETE FROM sessions WHERE id = '" + bad_id + "'");
    }
    // The error of the previous list must not stick once the bad row is gone.
    ASSERT_EQ(store->list_session_rows().value().size(), 1u);

    // A change made through the store's own connection.
    const std::string renamed = domain::serialize_session(make_session(1, 1000, "Renamed"));
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(store->raw_connection_for_testing(),
                                 "UPDATE sessions SET payload = ?1", -1, &update, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(update, 1, renamed.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
    sqlite3_finalize(update);
    EXPECT_EQ(store->list_session_rows().value().front().title, "Renamed");

    ASSERT_TRUE(store->delete_session_row(uuid_n(1)).has_value());
    EXPECT_TRUE(store->list_session_rows().value().empty());
}

TEST_F(HistoryStoreTest, AFailedStoreLeavesTheRowsUnchanged) {
    seed_200();
    Inspector db(path);
    // Taken from a second connection, so it shows what is committed and not what the store's
    // connection may still have pending.
    const auto before = db.rows("SELECT id, updated_at_ms, payload FROM sessions ORDER BY id");
    // Session 7 is among the seeded rows and so is replaced, while session 500 is new and makes
    // the store prune. The two take different ways through a store call.
    auto replacement = make_session(7, 9000, "Replaced");
    auto newest = make_session(500, 9001);

    // The commit fails.
    sqlite3* raw = store->raw_connection_for_testing();
    // A commit hook that returns non-zero makes SQLite turn the COMMIT into a rollback. The hook
    // belongs to this connection, so the Inspector is not affected, and it must be taken off
    // before the next step.
    sqlite3_commit_hook(
        raw, [](void*) { return 1; }, nullptr);
    EXPECT_EQ(store->upsert_session_row(newest).error(), HistoryError::Database);
    EXPECT_EQ(store->upsert_session_row(replacement).error(), HistoryError::Database);
    sqlite3_commit_hook(raw, nullptr, nullptr);
    EXPECT_EQ(db.rows("SELECT id, updated_at_ms, payload FROM sessions ORDER BY id"), before);

    // The prune fails after the row was written: the write is rolled back too.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TEMP TRIGGER refuse_prune BEFORE DELETE ON sessions "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Uses the new session on purpose. It brings the table to 201 rows, so the prune has a row to
    // delete and the trigger fires. RAISE(ABORT) undoes the DELETE alone and leaves the
    // transaction open, so the store has to roll back the insert itself.
    EXPECT_EQ(store->upsert_session_row(newest).error(), HistoryError::Database);
    EXPECT_EQ(sqlite3_get_autocommit(raw), 1);  // no transaction left open
    ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER refuse_prune", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(db.rows("SELECT id, updated_at_ms, payload FROM sessions ORDER BY id"), before);

    // BEGIN fails: a transaction is already open on the connection.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(store->upsert_session_row(newest).error(), HistoryError::Database);
    // ROLLBACK is an error when no transaction is open. That it succeeds shows that the failed
    // store call left alone the transaction it had not begun.
    ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);

    // The store works again afterwards.
    ASSERT_TRUE(store->upsert_session_row(newest).has_value());
    EXPECT_EQ(db.one("SELECT count(*) FROM sessions"), "200");
    // The new session has time 9001 against at most 1200 for the seeded rows, so it leads the
    // list, and one old row has gone to keep the count at 200.
    EXPECT_EQ(store->list_session_rows().value().front().id, newest.id);
}

TEST_F(HistoryStoreTest, AnotherConnectionsLockIsWaitedFor) {
    // A writer elsewhere that finishes within the busy time-out does not fail the store.
    Inspector other(path);
    // The lock must be held before the thread starts, or the store could write first and nothing
    // would be waited for.
    other.exec("BEGIN IMMEDIATE");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The connection is used by two threads but not at the same moment: the main thread leaves
        // it alone from the start of this thread until the join.
        other.exec("COMMIT");
    });
    // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
    // ends the whole program.
    EXPECT_TRUE(store->upsert_session_row(make_session(1, 1)).has_value());
    release.join();
}

TEST(SessionSummary, PreviewAndSourceApplication) {
    using domain::MessageRole;
    // Every case starts from the same id, title and time with no messages, so what differs in the
    // summary comes from the case.
    auto base = [] {
        domain::Session s = make_session(1, 42, "Title");
        s.messages.clear();
        return s;
    };
    struct Case {
        std::string name;
        std::function<void(domain::Session&)> build;
        std::string preview;
    };
    // Each character takes four bytes in UTF-8 and two units in UTF-16. The text is 360 bytes or
    // 180 units long, so a limit of 90 counted in either would cut it.
    const std::string ninety_astral = [] {
        std::string t;
        for (int i = 0; i < 90; ++i)
            t += "\U0001F600";
        return t;
    }();
    const Case cases[] = {
        {"first visible user message",
         [](auto& s) {
             // The assistant message comes before the visible user message, yet the user message
             // is chosen: role goes before position.
             s.messages.push_back(test::text_message(MessageRole::System, "system"));
             s.messages.push_back(test::text_message(MessageRole::User, "hidden one", true));
             s.messages.push_back(test::text_message(MessageRole::Assistant, "answer"));
             s.messages.push_back(test::text_message(MessageRole::User, "visible one"));
         },
         "visible one"},
        {"all users hidden: first assistant",
         [](auto& s) {
             s.messages.push_back(test::text_message(MessageRole::User, "hidden", true));
             s.messages.push_back(test::text_message(MessageRole::Assistant, "first answer"));
             s.messages.push_back(test::text_message(MessageRole::Assistant, "second answer"));
         },
         "first answer"},
        {"no user or assistant",
         [](auto& s) { s.messages.push_back(test::text_message(MessageRole::System, "system")); },
         ""},
        {"white space collapses",
         [](auto& s) {
             // The ideographic space and the no-break space count as white space too, and a mixed
             // run of them becomes one plain space. Runs at either end vanish.
             s.messages.push_back(
                 test::text_message(MessageRole::User, " \t a \n\n b\u3000\u00a0c  "));
         },
         "a b c"},
        {"white space only",
         [](auto& s) { s.messages.push_back(test::text_message(MessageRole::User, " \u2028\n ")); },
         ""},
        {"display content wins, even empty",
         [](auto& s) {
             s.messages.push_back(test::text_message(MessageRole::User, "parts"));
             // Display content that is set but empty still counts as set, so the preview does not
             // fall back to the parts.
             s.messages.back().display_content = "";
         },
         ""},
        {"text parts joined, images skipped",
         [](auto& s) {
             // The image between the two texts leaves no trace, and the texts come out one space
             // apart.
             auto m = test::text_message(MessageRole::User, "one");
             m.content.push_back(domain::ImagePart{"https://x/y.png", std::nullopt});
             m.content.push_back(domain::TextPart{"two"});
             s.messages.push_back(m);
         },
         "one two"},
        {"91 characters cut to 90",
         [](auto& s) {
             s.messages.push_back(test::text_message(MessageRole::User, std::string(91, 'x')));
         },
         std::string(90, 'x')},
        {"90 astral characters stay whole",
         [&](auto& s) {
             s.messages.push_back(test::text_message(MessageRole::User, ninety_astral));
         },
         ninety_astral},
        {"cut after collapsing",
         [](auto& s) {
             // After collapsing, the text is 89 'y', one space, then "z and more". The cut at 90
             // falls right after the space, which stays: the end is trimmed before the cut and not
             // again after it.
             s.messages.push_back(
                 test::text_message(MessageRole::User, std::string(89, 'y') + "      z and more"));
         },
         std::string(89, 'y') + " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = base();
        c.build(s);
        auto summary = build_session_summary(s);
        EXPECT_EQ(summary.preview, c.preview);
        EXPECT_EQ(summary.title, "Title");
        EXPECT_EQ(summary.updated_at_ms, 42);
        EXPECT_EQ(summary.id, s.id);
        // The stored text gives the same row without the session being built,
        // and the same reply text.
        const std::string stored = domain::serialize_session(s);
        // An empty result would fail here. For text in the writer's form the quick reader must
        // answer and may not decline, unlike in the fixture test.
        EXPECT_EQ(summarize_stored_session(stored), summary);
        std::string reply;
        EXPECT_TRUE(append_stored_summary_json(stored, reply));
        EXPECT_EQ(reply, domain::serialize_session_summary(summary));
    }

    using App = domain::SourceApplication;
    // The second member is shown if it is set, even when it is empty; otherwise the first is. The
    // third is not shown, so an application with nothing else gives no name.
    const std::pair<std::optional<App>, std::optional<std::string>> apps[] = {
        {std::nullopt, std::nullopt},
        {App{"a.exe", "Editor", "Window"}, "Editor"},
        {App{"a.exe", "", "Window"}, ""},
        {App{"a.exe", std::nullopt, "Window"}, "a.exe"},
        {App{std::nullopt, std::nullopt, "Window"}, std::nullopt},
    };
    for (const auto& [app, shown] : apps) {
        auto s = base();
        s.source_application = app;
        EXPECT_EQ(build_session_summary(s).source_application, shown);
        const std::string stored = domain::serialize_session(s);
        EXPECT_EQ(summarize_stored_session(stored), build_session_summary(s));
        std::string reply;
        EXPECT_TRUE(append_stored_summary_json(stored, reply));
        EXPECT_EQ(reply, domain::serialize_session_summary(build_session_summary(s)));
    }
}

// The stored text's preview copies what lies between runs of spaces as it
// stands: words and runs of spaces of many lengths, cut by what the writer
// escapes and by wide and narrow characters at every offset, list as the
// whole session does.
TEST(SessionSummary, RunsOfSpacesAtEveryOffsetListAsTheWholeSession) {
    const std::string_view pieces[] = {
        " ", "  ", "   ", "\n", "\t ", "\u8df3", "\u00e9", "\"", "a", "bc", "defghijklmnopqrstu"};
    // A fixed seed makes the 300 texts the same in each run, so a failure can be repeated. The
    // state carries over from one text to the next, which keeps them different.
    std::uint32_t state = 1;
    for (int text = 0; text < 300; ++text) {
        std::string body;
        // Shifts what follows by 0 to 36 bytes, so that spaces and escapes fall at different
        // offsets. The lead is always shorter than the least length of 40, so at least one piece
        // is added.
        for (std::size_t lead = 0; lead < static_cast<std::size_t>(text % 37); ++lead)
            body += 'x';
        while (body.size() < 40 + static_cast<std::size_t>(text % 120)) {
            // The unsigned product wraps, which is well defined. The index uses the upper bits
            // because the low bits of such a generator repeat after a short period. From state 1
            // the next is 1103527590; shifted by 16 that is 16838, and modulo 11 it is 8, the
            // piece "a".
            state = state * 1103515245u + 12345u;
            const std::string_view piece = pieces[(state >> 16) % std::size(pieces)];
            body += piece;
        }
        auto s = make_session(1, 42, "Title");
        s.messages.clear();
        s.messages.push_back(test::text_message(domain::MessageRole::User, body));
        const std::string stored = domain::serialize_session(s);
        SCOPED_TRACE(stored);
        const auto quick = summarize_stored_session(stored);
        // Stops at the first text the quick reader declines, since the next line reads the value.
        ASSERT_TRUE(quick.has_value());
        EXPECT_EQ(*quick, build_session_summary(s));
    }
}

// A preview reads characters above U+3000 as never being white space,
// without asking the Unicode tables; a newer table that made one so would
// show here.
TEST(SessionSummary, NoWhiteSpaceAboveIdeographicSpace) {
    // Checks the border from below as well: U+3000 itself is white space, so the shortcut may
    // begin no lower than U+3001. It also shows that the property lookup works, without which the
    // loop would prove nothing.
    EXPECT_TRUE(u_hasBinaryProperty(0x3000, UCHAR_WHITE_SPACE));
    for (UChar32 c = 0x3001; c <= 0x10FFFF; ++c)
        if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
            FAIL() << "U+" << std::hex << c << " is White_Space";
}

}  // namespace
}  // namespace velnara::history
