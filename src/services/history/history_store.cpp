#include "services/history/history_store.hpp"
#include "services/history/markdown_export.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "json/parser.hpp"
#include "json/raw_text.hpp"
#include "platform/private_files.hpp"

namespace velnara::history {
namespace {

// Read-write, create, URI file names, no SQLite-internal mutex: the history
// lock already serialises every use of the connection.
constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(open_flags == 32838);

// The history holds every conversation, for the user alone. A new database
// file is made 0600 before SQLite opens it, which then gives its journal the
// same mode; a database (or a file beside it) that others can read is
// tightened to 0600. Any other mode the user gave it stays.
bool make_database_private(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          platform::private_file_mode);
    if (fd >= 0)
        return ::close(fd) == 0;
    if (errno != EEXIST)
        return false;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string file = path.string() + suffix;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0 &&
            ::chmod(file.c_str(), platform::private_file_mode) != 0)
            return false;
    }
    return true;
}

constexpr int busy_timeout_ms = 5000;
// Reads map the file: the system's page cache holds the whole history table
// (200 sessions of a few hundred KB fit well below this), so a list neither
// reads it page by page nor fills a private cache with a copy of it, even in
// a process that has just started.
constexpr const char* mmap_pragma = "PRAGMA mmap_size = 268435456";
constexpr std::size_t statement_cache_capacity = 16;

constexpr const char* schema_batch =
    "PRAGMA foreign_keys = ON;\n"
    "                 PRAGMA user_version = 1;\n"
    "                 CREATE TABLE IF NOT EXISTS sessions (\n"
    "                    id TEXT PRIMARY KEY NOT NULL,\n"
    "                    updated_at_ms INTEGER NOT NULL,\n"
    "                    payload TEXT NOT NULL\n"
    "                 );\n"
    "                 CREATE INDEX IF NOT EXISTS sessions_updated_at\n"
    "                    ON sessions(updated_at_ms DESC);";

constexpr std::string_view store_sql =
    "INSERT INTO sessions(id, updated_at_ms, payload)\n"
    "                 VALUES (?1, ?2, ?3)\n"
    "                 ON CONFLICT(id) DO UPDATE SET\n"
    "                    updated_at_ms = excluded.updated_at_ms,\n"
    "                    payload = excluded.payload";

constexpr std::string_view prune_sql =
    "DELETE FROM sessions\n"
    "                 WHERE id NOT IN (\n"
    "                    SELECT id FROM sessions\n"
    "                    ORDER BY updated_at_ms DESC, id DESC\n"
    "                    LIMIT ?1\n"
    "                 )";

constexpr std::string_view list_sql =
    "SELECT payload FROM sessions ORDER BY updated_at_ms DESC, id DESC";
constexpr std::string_view load_sql = "SELECT payload FROM sessions WHERE id = ?1";
constexpr std::string_view data_version_sql = "PRAGMA data_version";
constexpr std::string_view delete_one_sql = "DELETE FROM sessions WHERE id = ?1";
constexpr std::string_view delete_all_sql = "DELETE FROM sessions";
constexpr std::string_view begin_sql = "BEGIN DEFERRED";
constexpr std::string_view commit_sql = "COMMIT";
constexpr std::string_view rollback_sql = "ROLLBACK";

struct ConnectionClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using ConnectionPtr = std::unique_ptr<sqlite3, ConnectionClose>;

struct StatementFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Prepared statements kept for reuse, least recently used evicted first.
class StatementCache {
  public:
    sqlite3_stmt* get(sqlite3* db, std::string_view sql) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->sql == sql) {
                // Move to the back: most recently used.
                Entry entry = std::move(*it);
                entries_.erase(it);
                entries_.push_back(std::move(entry));
                return entries_.back().statement.get();
            }
        }
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return nullptr;
        }
        if (entries_.size() == statement_cache_capacity)
            entries_.erase(entries_.begin());
        entries_.push_back({std::string(sql), StatementPtr(raw)});
        return raw;
    }

  private:
    struct Entry {
        std::string sql;
        StatementPtr statement;
    };
    std::vector<Entry> entries_;
};

// One use of a cached statement: reset and unbound when the use ends, so the
// next use starts clean and no read stays open.
class StatementUse {
  public:
    explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    ~StatementUse() {
        if (statement_) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        }
    }
    explicit operator bool() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_; }

    bool bind_text(int index, std::string_view text) {
        return sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bind_int64(int index, std::int64_t value) {
        return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
    }
    // Steps until the statement is done; false on any failure.
    bool run() {
        int rc;
        while ((rc = sqlite3_step(statement_)) == SQLITE_ROW) {
        }
        return rc == SQLITE_DONE;
    }

  private:
    sqlite3_stmt* statement_;
};

// The column's text, valid until the statement steps again or is reset.
std::expected<std::string_view, HistoryError> column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr) {
        // NULL text with no error is an SQL NULL, which no valid payload is;
        // with an error it is a failed read.
        if (sqlite3_errcode(sqlite3_db_handle(statement)) == SQLITE_NOMEM)
            return std::unexpected(HistoryError::Database);
        return std::string_view();
    }
    return std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

bool is_white_space(UChar32 c) {
    // ASCII, nearly every character of a preview, without asking ICU.
    if (c >= 0 && c < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Runs of White_Space become one space, both ends trimmed, then the first
// `limit` code points are kept.
std::string collapse_white_space(std::string_view text, std::size_t limit) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string out;
    std::size_t count = 0;
    bool pending_space = false;
    for (std::int32_t i = 0; i < length && count < limit;) {
        const std::int32_t start = i;
        UChar32 c;
        if (s[i] < 0x80) {
            c = s[i++];  // ASCII, most of a preview, without the decoder
        } else {
            U8_NEXT(s, i, length, c);
        }
        if (is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
            if (++count == limit)
                break;
        }
        if (i - start == 1)
            out.push_back(text[static_cast<std::size_t>(start)]);
        else
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        ++count;
    }
    return out;
}

constexpr std::size_t preview_length = 90;

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The preview of a message given as its text, reading only as much of its
// texts as the preview shows (a user's message may be very long). Nothing
// when the message is not in the form the writer gives; it is then read whole.
std::optional<std::string> quick_preview(std::string_view message) {
    std::string_view display;
    std::string_view content;
    if (json::raw::walk_members_loose(message, [&](std::string_view key, std::string_view value) {
            if (display.empty() && json::raw::key_is(key, "displayContent"))
                display = value;
            else if (content.empty() && json::raw::key_is(key, "content"))
                content = value;
        }) == 0)
        return std::nullopt;
    std::vector<std::string_view> texts;  // the texts in the order message_text joins them
    if (!display.empty() && display != "null") {
        texts.push_back(display);
    } else {
        if (content.empty())
            return std::nullopt;
        bool known = true;
        const std::size_t size =
            json::raw::walk_elements_loose(content, [&](std::string_view part) {
                std::string_view type;
                std::string_view text;
                if (json::raw::walk_members_loose(
                        part, [&](std::string_view key, std::string_view value) {
                            if (type.empty() && json::raw::key_is(key, "type"))
                                type = value;
                            else if (text.empty() && json::raw::key_is(key, "text"))
                                text = value;
                        }) == 0)
                    known = false;
                else if (type == "\"text\"" && !text.empty())
                    texts.push_back(text);
                else if (type != "\"image_url\"")
                    known = false;
            });
        if (size == 0 || !known)
            return std::nullopt;
    }
    // Each text is read a little past what the preview could use; a text whose
    // white space swallows that much is read whole.
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            joined.push_back('\n');
        const std::size_t at = joined.size();
        bool whole = false;
        std::optional<std::string> start = json::string_prefix(texts[i], 1024, whole);
        if (!start)
            return std::nullopt;
        joined += *start;
        if (whole)
            continue;
        std::string preview = collapse_white_space(joined, preview_length);
        if (code_points(preview) == preview_length)
            return preview;
        start = json::string_prefix(texts[i], static_cast<std::size_t>(-1), whole);
        if (!start || !whole)
            return std::nullopt;
        joined.replace(at, std::string::npos, *start);
    }
    return collapse_white_space(joined, preview_length);
}

void strip_parts(std::vector<domain::ContentPart>& parts) {
    for (auto& part : parts)
        if (auto* image = std::get_if<domain::ImagePart>(&part);
            image && image->image_url.starts_with("data:"))
            image->image_url.clear();
}

}  // namespace

std::string_view history_error_text(HistoryError error) {
    switch (error) {
        case HistoryError::Database:
            return "history database is unavailable";
        case HistoryError::InvalidSession:
            return "stored session is invalid";
    }
    return "history database is unavailable";
}

struct HistoryStore::Impl {
    std::mutex lock;  // the history lock: guards the connection and the caches
    ConnectionPtr db;
    StatementCache statements;  // declared after db: finalised before it closes
    // The last list, kept while the rows it was read from stand unchanged: no
    // change committed by another connection (data_version) and none made
    // through this one (total_changes). Reopening the panel then costs a copy.
    struct Listed {
        std::vector<domain::SessionSummary> summaries;
        std::int64_t data_version = 0;
        std::int64_t changes = 0;
    };
    std::optional<Listed> listed;

    // The database's change counts now, or nothing when they cannot be read.
    std::optional<std::pair<std::int64_t, std::int64_t>> change_counts() {
        StatementUse use = statement(data_version_sql);
        if (!use || sqlite3_step(use.get()) != SQLITE_ROW)
            return std::nullopt;
        return std::pair(sqlite3_column_int64(use.get(), 0), sqlite3_total_changes64(db.get()));
    }

    StatementUse statement(std::string_view sql) {
        return StatementUse(statements.get(db.get(), sql));
    }

    // Runs a statement without parameters to its end.
    bool execute(std::string_view sql) {
        StatementUse use = statement(sql);
        return use && use.run();
    }
};

HistoryStore::HistoryStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HistoryStore::HistoryStore(HistoryStore&&) noexcept = default;
HistoryStore& HistoryStore::operator=(HistoryStore&&) noexcept = default;
HistoryStore::~HistoryStore() = default;

std::expected<HistoryStore, HistoryError> HistoryStore::open(const std::filesystem::path& path) {
    if (path.has_parent_path() && !platform::create_private_directories(path.parent_path()))
        return std::unexpected(HistoryError::Database);
    if (!make_database_private(path))
        return std::unexpected(HistoryError::Database);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, open_flags, nullptr);
    ConnectionPtr db(raw);  // a failed open still hands back a handle to close
    if (rc != SQLITE_OK)
        return std::unexpected(HistoryError::Database);
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    if (sqlite3_exec(db.get(), schema_batch, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(HistoryError::Database);
    if (sqlite3_exec(db.get(), mmap_pragma, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(HistoryError::Database);

    auto impl = std::make_unique<Impl>();
    impl->db = std::move(db);
    return HistoryStore(std::move(impl));
}

std::expected<std::vector<domain::SessionSummary>, HistoryError> HistoryStore::list_session_rows() {
    std::lock_guard lock(impl_->lock);
    const auto counts = impl_->change_counts();
    if (counts && impl_->listed && impl_->listed->data_version == counts->first &&
        impl_->listed->changes == counts->second)
        return impl_->listed->summaries;
    impl_->listed.reset();
    StatementUse use = impl_->statement(list_sql);
    if (!use)
        return std::unexpected(HistoryError::Database);
    std::vector<domain::SessionSummary> summaries;
    while (true) {
        const int rc = sqlite3_step(use.get());
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            return std::unexpected(HistoryError::Database);
        auto payload = column_text(use.get(), 0);
        if (!payload)
            return std::unexpected(payload.error());
        if (std::optional<domain::SessionSummary> summary = summarize_stored_session(*payload)) {
            summaries.push_back(std::move(*summary));
            continue;
        }
        auto session = domain::parse_session_json(*payload);
        if (!session)
            return std::unexpected(HistoryError::InvalidSession);
        summaries.push_back(build_session_summary(*session));
    }
    if (counts)
        impl_->listed = Impl::Listed{summaries, counts->first, counts->second};
    return summaries;
}

std::expected<std::optional<domain::Session>, HistoryError> HistoryStore::load_session_row(
    const json::Uuid& id) {
    std::string payload;
    {
        std::lock_guard lock(impl_->lock);
        StatementUse use = impl_->statement(load_sql);
        if (!use || !use.bind_text(1, id.to_string()))
            return std::unexpected(HistoryError::Database);
        const int rc = sqlite3_step(use.get());
        if (rc == SQLITE_DONE)
            return std::optional<domain::Session>{};
        if (rc != SQLITE_ROW)
            return std::unexpected(HistoryError::Database);
        auto text = column_text(use.get(), 0);
        if (!text)
            return std::unexpected(text.error());
        payload.assign(*text);
    }
    // Parsed after the lock is released: other operations need not wait for it.
    auto session = domain::parse_session_json(payload);
    if (!session)
        return std::unexpected(HistoryError::InvalidSession);
    return std::optional<domain::Session>(std::move(*session));
}

std::expected<bool, HistoryError> HistoryStore::delete_session_row(const json::Uuid& id) {
    std::lock_guard lock(impl_->lock);
    StatementUse use = impl_->statement(delete_one_sql);
    if (!use || !use.bind_text(1, id.to_string()) || !use.run())
        return std::unexpected(HistoryError::Database);
    return sqlite3_changes(impl_->db.get()) > 0;
}

std::expected<void, HistoryError> HistoryStore::clear_session_rows() {
    std::lock_guard lock(impl_->lock);
    if (!impl_->execute(delete_all_sql))
        return std::unexpected(HistoryError::Database);
    return {};
}

std::expected<void, HistoryError> HistoryStore::upsert_session_row(const domain::Session& session) {
    if (session.is_private)
        return {};

    // The payload is made before the lock is taken. A text that would not
    // read back (bytes that are not UTF-8) would break every later list.
    const std::string payload = domain::serialize_session(strip_inline_images(session));
    if (!json::valid_utf8(payload))
        return std::unexpected(HistoryError::InvalidSession);
    const std::string id = session.id.to_string();

    std::lock_guard lock(impl_->lock);
    if (!impl_->execute(begin_sql))
        return std::unexpected(HistoryError::Database);

    const bool stored = [&] {
        {
            StatementUse store = impl_->statement(store_sql);
            if (!store || !store.bind_text(1, id) || !store.bind_int64(2, session.updated_at_ms) ||
                !store.bind_text(3, payload) || !store.run())
                return false;
        }
        {
            StatementUse prune = impl_->statement(prune_sql);
            if (!prune || !prune.bind_int64(1, history_keep_limit) || !prune.run())
                return false;
        }
        return impl_->execute(commit_sql);
    }();
    if (!stored) {
        // A failed COMMIT may already have rolled back; roll back only what is still open.
        if (!sqlite3_get_autocommit(impl_->db.get()))
            impl_->execute(rollback_sql);
        return std::unexpected(HistoryError::Database);
    }
    return {};
}

sqlite3* HistoryStore::raw_connection_for_testing() {
    return impl_->db.get();
}

domain::SessionSummary build_session_summary(const domain::Session& session) {
    const domain::ChatMessage* telling = nullptr;
    for (const auto& m : session.messages) {
        if (m.role == domain::MessageRole::User && !m.hidden) {
            telling = &m;
            break;
        }
    }
    if (telling == nullptr) {
        for (const auto& m : session.messages) {
            if (m.role == domain::MessageRole::Assistant) {
                telling = &m;
                break;
            }
        }
    }

    domain::SessionSummary summary;
    summary.id = session.id;
    summary.title = session.title;
    summary.preview = telling ? collapse_white_space(message_text(*telling), 90) : std::string();
    summary.updated_at_ms = session.updated_at_ms;
    if (session.source_application) {
        const auto& app = *session.source_application;
        if (app.display_name)
            summary.source_application = app.display_name;
        else if (app.executable)
            summary.source_application = app.executable;
    }
    return summary;
}

std::optional<domain::SessionSummary> summarize_stored_session(std::string_view payload) {
    using Spec = json::RecordSpec<domain::Session>;
    constexpr std::size_t field_count = Spec::fields.size();
    // The members read below are read in full; the rest are stepped over by
    // their structure alone.
    const std::string_view root = json::raw::skip_ws(payload);
    std::string_view values[field_count];
    bool known = true;
    const std::size_t root_size =
        json::raw::walk_members_loose(root, [&](std::string_view key, std::string_view value) {
            for (std::size_t i = 0; i < field_count; ++i) {
                if (json::raw::key_is(key, Spec::fields[i].key)) {
                    known = known && values[i].empty();  // a repeated key is refused
                    values[i] = value;
                    return;
                }
            }
            known = false;
        });
    if (root_size == 0 || !known || !json::raw::skip_ws(root.substr(root_size)).empty())
        return std::nullopt;
    auto value_of = [&](std::string_view key) {
        for (std::size_t i = 0; i < field_count; ++i)
            if (Spec::fields[i].key == key)
                return values[i];
        return std::string_view();
    };
    for (std::size_t i = 0; i < field_count; ++i)
        if (values[i].empty() && Spec::fields[i].presence == json::Presence::Required)
            return std::nullopt;

    domain::SessionSummary summary;
    auto id = json::read_text<json::Uuid>(value_of("id"));
    auto title = json::read_text<std::string>(value_of("title"));
    auto updated = json::read_text<std::int64_t>(value_of("updatedAtMs"));
    if (!id || !title || !updated)
        return std::nullopt;
    summary.id = *id;
    summary.title = std::move(*title);
    summary.updated_at_ms = *updated;
    if (const std::string_view app_text = value_of("sourceApplication"); !app_text.empty()) {
        auto app = json::read_text<std::optional<domain::SourceApplication>>(app_text);
        if (!app)
            return std::nullopt;
        if (*app) {
            if ((*app)->display_name)
                summary.source_application = std::move((*app)->display_name);
            else if ((*app)->executable)
                summary.source_application = std::move((*app)->executable);
        }
    }

    // The first user message not hidden, else the first assistant message.
    const std::string_view messages = value_of("messages");
    std::string_view telling;
    std::string_view first_assistant;
    bool well_formed = true;
    const std::size_t messages_size =
        json::raw::walk_elements_loose(messages, [&](std::string_view message) {
            if (!well_formed || !telling.empty())
                return;
            std::string_view role_text;
            std::string_view hidden_text;
            const std::size_t size = json::raw::walk_members_loose(
                message, [&](std::string_view key, std::string_view value) {
                    if (role_text.empty() && json::raw::key_is(key, "role"))
                        role_text = value;
                    else if (hidden_text.empty() && json::raw::key_is(key, "hidden"))
                        hidden_text = value;
                });
            auto role = json::read_text<domain::MessageRole>(role_text);
            auto hidden = hidden_text.empty() ? json::Result<bool>(false)
                                              : json::read_text<bool>(hidden_text);
            if (size == 0 || !role || !hidden) {
                well_formed = false;
                return;
            }
            if (*role == domain::MessageRole::User && !*hidden)
                telling = message;
            else if (*role == domain::MessageRole::Assistant && first_assistant.empty())
                first_assistant = message;
        });
    well_formed = well_formed && messages_size != 0;
    if (!well_formed)
        return std::nullopt;
    if (telling.empty())
        telling = first_assistant;
    if (!telling.empty()) {
        std::optional<std::string> preview = quick_preview(telling);
        if (!preview) {
            auto message = json::read_text<domain::ChatMessage>(telling);
            if (!message)
                return std::nullopt;
            preview = collapse_white_space(message_text(*message), preview_length);
        }
        summary.preview = std::move(*preview);
    }
    return summary;
}

domain::Session strip_inline_images(domain::Session session) {
    for (auto& message : session.messages)
        strip_parts(message.content);
    for (auto& variant : session.variants)
        strip_parts(variant.content);
    return session;
}

}  // namespace velnara::history
