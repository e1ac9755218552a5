// The stores on real files: a settings read with its credential checks, the
// history list over a full table of large sessions, and one store that
// prunes the table back to its limit.
//
// The history list is measured beside its floor in the same run: the same
// column of the same rows read raw from SQLite with the same query, prepared
// for each list as the store prepares it, through a connection opened with
// the store's flags, schema statements and pragmas. Both run as separate
// processes answering a request line with a reply line over pipes (the
// command runner's list_history, and this program with --raw-reader), timed
// from outside, for 200 sessions of 1, 16 and 64 KB: a later call of a
// process kept running (BM_ListWarm) and the first call of a process just
// started (BM_ListFirstCall). VELNARA_BENCH_RUNNER names another runner
// program to measure in place of the one built beside this;
// VELNARA_BENCH_EARLIER_RUNNER one to measure beside it in the same run
// (raw:2), to compare a change with what it replaced.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "services/credentials/memory_credential_store.hpp"
#include "services/history/history_store.hpp"
#include "services/settings/settings_store.hpp"

namespace {

using namespace velnara;
namespace fs = std::filesystem;

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "velnara-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

json::Uuid uuid_n(long n) {
    const std::string digits = std::to_string(n);
    return json::Uuid::parse("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') +
                             digits)
        .value();
}

domain::ChatMessage message(long n, domain::MessageRole role, std::string text) {
    domain::ChatMessage m;
    m.id = uuid_n(1000000 + n);
    m.role = role;
    m.content.push_back(domain::TextPart{std::move(text)});
    m.created_at_ms = 1700000000000 + n;
    return m;
}

// About `bytes` of payload: a hidden system prompt, then four user and
// assistant turns of mixed Chinese and ASCII text with line breaks.
domain::Session sized_session(long n, std::int64_t updated_at_ms, std::size_t bytes) {
    domain::Session s;
    s.id = uuid_n(n);
    s.title = "\u4f1a\u8bae\u8bb0\u5f55 " + std::to_string(n);
    s.model_profile_id = uuid_n(999999);
    s.messages.push_back(message(n * 10, domain::MessageRole::System, "You are helpful."));
    s.messages.back().hidden = true;
    std::string chunk;
    while (chunk.size() < bytes / 4 - 100)
        chunk += "The quick brown fox \u8df3\u8fc7\u61d2\u72d7 jumps.\n  ";
    for (int turn = 0; turn < 4; ++turn)
        s.messages.push_back(
            message(n * 10 + turn + 1,
                    turn % 2 ? domain::MessageRole::Assistant : domain::MessageRole::User, chunk));
    s.created_at_ms = updated_at_ms - 60000;
    s.updated_at_ms = updated_at_ms;
    return s;
}

void BM_ReadSettings20BearerProfiles(benchmark::State& state) {
    ScratchDir dir;
    auto credentials = std::make_shared<credentials::MemoryCredentialStore>();
    settings::SettingsStore store(dir.path() / "settings.json", credentials);

    domain::AppSettings settings = domain::default_settings();
    for (long i = 0; i < 20; ++i) {
        domain::ModelProfile p;
        p.id = uuid_n(i + 1);
        p.name = "Profile " + std::to_string(i);
        p.endpoint = endpoint::parse_chat_endpoint("https://api.example.com/v1").value();
        p.model = "model-" + std::to_string(i);
        p.temperature = 0.7;
        p.custom_headers = {{"X-Org", "team"}};
        settings.models.push_back(p);
        // Half have a stored secret.
        if (i % 2 == 0)
            (void)credentials->set_secret(credentials::model_credential_key(p.id),
                                          "sk-" + std::to_string(i));
    }
    if (!store.write(settings))
        state.SkipWithError("write failed");

    for (auto _ : state) {
        auto read = store.read();
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReadSettings20BearerProfiles)->Unit(benchmark::kMicrosecond);

// One history file of 200 sessions for each payload size (1, 16 and 64 KB),
// filled once for all runs through the store, so it has the store's schema.
enum PayloadSize : std::int64_t { Payload1KB = 1, Payload16KB = 16, Payload64KB = 64 };

const ScratchDir& history_dir(std::int64_t kb) {
    static std::map<std::int64_t, ScratchDir> dirs;
    auto [it, fresh] = dirs.try_emplace(kb);
    if (fresh) {
        auto opened = history::HistoryStore::open(it->second.path() / "history.sqlite3");
        if (!opened)
            std::abort();
        for (long n = 1; n <= 200; ++n)
            (void)opened->upsert_session_row(sized_session(n, 1000 + n, kb << 10));
    }
    return it->second;
}

fs::path history_path(std::int64_t kb) {
    return history_dir(kb).path() / "history.sqlite3";
}

std::string self_path() {
    return fs::read_symlink("/proc/self/exe").string();
}

constexpr const char* list_sql =
    "SELECT payload FROM sessions ORDER BY updated_at_ms DESC, id DESC";

// The connection as the store opens it: the same flags, time-out, schema
// statements (which read the schema before the first list, as the store's
// do) and pragmas.
sqlite3* open_like_the_store(const char* path) {
    sqlite3* db = nullptr;
    constexpr int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    constexpr const char* schema =
        "PRAGMA foreign_keys = ON; PRAGMA user_version = 1;"
        "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY NOT NULL,"
        " updated_at_ms INTEGER NOT NULL, payload TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS sessions_updated_at ON sessions(updated_at_ms DESC);"
        "PRAGMA mmap_size = 268435456";
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
    return db;
}

// Every row's payload read through `statement`, its bytes touched; the byte count.
std::size_t read_rows_raw(sqlite3_stmt* statement) {
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        const int size = sqlite3_column_bytes(statement, 0);
        bytes += static_cast<std::size_t>(size) + (size > 0 ? text[size - 1] : 0);
    }
    return bytes;
}

// The raw reader's process (see main): one connection opened like the
// store's, then for every request line what the store does for a list: the
// list statement prepared, every row's payload read, the statement
// finalised; and one reply line.
int raw_reader(const char* path) {
    sqlite3* db = open_like_the_store(path);
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
        // The first line is answered without a read: start-up is done.
        std::size_t bytes = 0;
        if (std::strstr(line, "list")) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, list_sql, -1, &statement, nullptr) != SQLITE_OK)
                return 1;
            bytes = read_rows_raw(statement);
            sqlite3_finalize(statement);
        }
        const std::string_view id =
            std::strstr(line, "\"id\":") ? std::strstr(line, "\"id\":") : "";
        std::printf("{\"ok\":%zu,%.*s\n", bytes, static_cast<int>(id.find('}') + 1), id.data());
        std::fflush(stdout);
    }
    sqlite3_close_v2(db);
    return 0;
}

using velnara::bench::Child;
using velnara::bench::finish;
using velnara::bench::read_until;
using velnara::bench::spawn;

// Who answers the list: the command runner (list_history), the raw reader,
// or the earlier runner (list_history too).
enum Reader : std::int64_t { Runner, RawSqlite, EarlierRunner };

// A started reader over the history of `kb`-sized sessions, past start-up:
// its first request line (get_settings for the runner) answered.
Child start_reader(Reader reader, std::int64_t kb) {
    static ScratchDir home;
    fs::create_directories(home.path() / "config");
    const fs::path history = history_path(kb);
    const char* runner = reader == EarlierRunner ? std::getenv("VELNARA_BENCH_EARLIER_RUNNER")
                         : std::getenv("VELNARA_BENCH_RUNNER") ? std::getenv("VELNARA_BENCH_RUNNER")
                                                               : VELNARA_COMMANDS_PROGRAM;
    Child child = reader != RawSqlite
                      ? spawn({runner}, {"VELNARA_CONFIG_DIR=" + (home.path() / "config").string(),
                                         "VELNARA_DATA_DIR=" + history.parent_path().string(),
                                         "HOME=" + home.path().string()})
                      : spawn({self_path(), "--raw-reader", history.string()}, {});
    std::string out;
    const std::string_view first = "{\"cmd\":\"get_settings\",\"id\":0}\n";
    if (::write(child.in, first.data(), first.size()) < 0 ||
        !read_until(child.out, out, "\"id\":0}"))
        std::abort();
    return child;
}

// One list request written to the reader and its reply line read back; the
// time from the request to the end of the reply.
double list_once(Child& child, long id, benchmark::State& state) {
    const std::string request = "{\"cmd\":\"list_history\",\"id\":" + std::to_string(id) + "}\n";
    const std::string marker = "\"id\":" + std::to_string(id) + "}";
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    if (::write(child.in, request.data(), request.size()) < 0 ||
        !read_until(child.out, out, marker))
        state.SkipWithError("no list reply");
    const auto end = std::chrono::steady_clock::now();
    if (out.size() < 20)
        state.SkipWithError("short list reply");
    return std::chrono::duration<double>(end - start).count();
}

// Args: payload KB, reader. Both readers are separate processes answering a
// request line with a reply line over pipes, timed from outside.
void list_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"KB", "raw"});
    for (std::int64_t kb : {Payload1KB, Payload16KB, Payload64KB})
        for (std::int64_t reader : {Runner, RawSqlite, EarlierRunner})
            if (reader != EarlierRunner || std::getenv("VELNARA_BENCH_EARLIER_RUNNER"))
                b->Args({kb, reader});
    b->Unit(benchmark::kMillisecond)->UseManualTime();
}

// A later call: each reader started once and kept, every call timed.
void BM_ListWarm(benchmark::State& state) {
    static std::map<std::pair<std::int64_t, std::int64_t>, Child> readers;
    const auto key = std::pair(state.range(0), state.range(1));
    auto it = readers.find(key);
    if (it == readers.end()) {
        it = readers.emplace(key, start_reader(static_cast<Reader>(key.second), key.first)).first;
        (void)list_once(it->second, 1, state);  // its first call is the other benchmark's
    }
    static long id = 2;
    for (auto _ : state)
        state.SetIterationTime(list_once(it->second, ++id, state));
}
BENCHMARK(BM_ListWarm)->Apply(list_args);

// The first call of a freshly started reader, its start-up done.
void BM_ListFirstCall(benchmark::State& state) {
    for (auto _ : state) {
        Child child = start_reader(static_cast<Reader>(state.range(1)), state.range(0));
        state.SetIterationTime(list_once(child, 1, state));
        finish(child);
    }
}
BENCHMARK(BM_ListFirstCall)->Apply(list_args)->Iterations(6);

// Not a goal's figure: where the list's time goes. The store's list and the
// raw read above, each in this process over a connection of its own (no
// request line, no reply line, no other thread), for 200 sessions of 1, 16
// and 64 KB; what BM_ListWarm adds to the first is the runner's and the
// pipe's.
void BM_StoreListInProcess(benchmark::State& state) {
    const fs::path path = history_path(state.range(0));
    if (state.range(1) == RawSqlite) {
        sqlite3* db = open_like_the_store(path.c_str());
        for (auto _ : state) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, list_sql, -1, &statement, nullptr) != SQLITE_OK)
                state.SkipWithError("prepare failed");
            benchmark::DoNotOptimize(read_rows_raw(statement));
            sqlite3_finalize(statement);
        }
        sqlite3_close_v2(db);
        return;
    }
    auto store = history::HistoryStore::open(path);
    if (!store)
        std::abort();
    for (auto _ : state) {
        auto listed = store->list_session_rows_json();
        if (!listed)
            state.SkipWithError("list failed");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_StoreListInProcess)
    ->ArgNames({"KB", "raw"})
    ->ArgsProduct({{Payload1KB, Payload16KB, Payload64KB}, {Runner, RawSqlite}})
    ->Unit(benchmark::kMicrosecond);

void BM_UpsertWithPruningAt200(benchmark::State& state) {
    static history::HistoryStore store = *history::HistoryStore::open(history_path(Payload64KB));
    static long next = 100000;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = sized_session(next, 1000 + next, 64 << 10);
        ++next;
        state.ResumeTiming();
        if (!store.upsert_session_row(session))
            state.SkipWithError("store failed");
    }
}
BENCHMARK(BM_UpsertWithPruningAt200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--raw-reader") == 0)
        return raw_reader(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
