#include "services/history/history_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "json/parser.hpp"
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

// One statement prepared for one operation and finalised when it ends.
class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) ==
            SQLITE_OK)
            statement_.reset(raw);
        else
            sqlite3_finalize(raw);
    }
    explicit operator bool() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_.get(); }

    bool bind_text(int index, std::string_view text) {
        return sqlite3_bind_text(statement_.get(), index, text.data(),
                                 static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bind_int64(int index, std::int64_t value) {
        return sqlite3_bind_int64(statement_.get(), index, value) == SQLITE_OK;
    }
    // Steps until the statement is done; false on any failure.
    bool run() {
        int rc;
        while ((rc = sqlite3_step(statement_.get())) == SQLITE_ROW) {
        }
        return rc == SQLITE_DONE;
    }

  private:
    StatementPtr statement_;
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
    std::mutex lock;  // the history lock: guards the connection
    ConnectionPtr db;

    // Each operation prepares its statements for that call; none is kept.
    Statement statement(std::string_view sql) { return Statement(db.get(), sql); }

    template <class OnRow>
    std::expected<void, HistoryError> for_each_listed(OnRow&& on_row);

    // Runs a statement without parameters to its end.
    bool execute(std::string_view sql) {
        Statement use = statement(sql);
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

// Calls on_row(payload) for every row in list order; on_row returns false
// when the payload is not a session. The first row that fails ends the list.
template <class OnRow>
std::expected<void, HistoryError> HistoryStore::Impl::for_each_listed(OnRow&& on_row) {
    std::lock_guard hold(lock);
    Statement use = statement(list_sql);
    if (!use)
        return std::unexpected(HistoryError::Database);
    while (true) {
        const int rc = sqlite3_step(use.get());
        if (rc == SQLITE_DONE)
            return {};
        if (rc != SQLITE_ROW)
            return std::unexpected(HistoryError::Database);
        auto payload = column_text(use.get(), 0);
        if (!payload)
            return std::unexpected(payload.error());
        if (!on_row(*payload))
            return std::unexpected(HistoryError::InvalidSession);
    }
}

std::expected<std::vector<domain::SessionSummary>, HistoryError> HistoryStore::list_session_rows() {
    std::vector<domain::SessionSummary> summaries;
    auto listed = impl_->for_each_listed([&](std::string_view payload) {
        if (std::optional<domain::SessionSummary> summary = summarize_stored_session(payload)) {
            summaries.push_back(std::move(*summary));
            return true;
        }
        auto session = domain::parse_session_json(payload);
        if (!session)
            return false;
        summaries.push_back(build_session_summary(*session));
        return true;
    });
    if (!listed)
        return std::unexpected(listed.error());
    return summaries;
}

std::expected<std::string, HistoryError> HistoryStore::list_session_rows_json() {
    std::string out;
    out.reserve(64 << 10);  // a full list of 200 rows of about 250 bytes
    out += '[';
    auto append_row = [&](std::string_view payload) {
        if (out.size() > 1)
            out += ',';
        const std::size_t row_start = out.size();
        if (append_stored_summary_json(payload, out))
            return true;
        out.resize(row_start);
        auto session = domain::parse_session_json(payload);
        if (!session)
            return false;
        out += domain::serialize_session_summary(build_session_summary(*session));
        return true;
    };
    // Small payloads are copied as they are read and turned into rows a
    // batch at a time: SQLite's stepping and the reading of rows then take
    // turns less often, which saves more than the copies cost. Larger
    // payloads, whose copies would cost more, are turned into rows where
    // they stand, after the rows of the batch before them.
    constexpr std::size_t small_payload = 4 << 10;
    constexpr std::size_t batch_bytes = 32 << 10;
    std::string batch;
    std::vector<std::size_t> batch_ends;
    auto flush = [&] {
        std::size_t start = 0;
        for (const std::size_t end : batch_ends) {
            if (!append_row(std::string_view(batch).substr(start, end - start)))
                return false;
            start = end;
        }
        batch.clear();
        batch_ends.clear();
        return true;
    };
    auto listed = impl_->for_each_listed([&](std::string_view payload) {
        if (payload.size() > small_payload)
            return flush() && append_row(payload);
        if (batch.empty())
            batch.reserve(batch_bytes + small_payload);
        batch.append(payload);
        batch_ends.push_back(batch.size());
        return batch.size() < batch_bytes || flush();
    });
    // A row of the batch that is not a session came before whatever ended
    // the list, and so is what fails it.
    if (!flush())
        return std::unexpected(HistoryError::InvalidSession);
    if (!listed)
        return std::unexpected(listed.error());
    out += ']';
    return out;
}

std::expected<std::optional<domain::Session>, HistoryError> HistoryStore::load_session_row(
    const json::Uuid& id) {
    std::string payload;
    {
        std::lock_guard lock(impl_->lock);
        Statement use = impl_->statement(load_sql);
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
    Statement use = impl_->statement(delete_one_sql);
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
            Statement store = impl_->statement(store_sql);
            if (!store || !store.bind_text(1, id) || !store.bind_int64(2, session.updated_at_ms) ||
                !store.bind_text(3, payload) || !store.run())
                return false;
        }
        {
            Statement prune = impl_->statement(prune_sql);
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

domain::Session strip_inline_images(domain::Session session) {
    for (auto& message : session.messages)
        strip_parts(message.content);
    for (auto& variant : session.variants)
        strip_parts(variant.content);
    return session;
}

}  // namespace velnara::history
