// The stores on real files: a settings read with its credential checks, the
// history list over a full table of large sessions, and one store that
// prunes the table back to its limit.
//
// The history list is measured beside its floor in the same run: the same
// rows read raw from SQLite with the same query. Twice: warm, in this process
// (BM_ListHistory200Sessions64KB against BM_RawSqliteRead200), and first call
// in a fresh process (BM_RunnerFirstListHistory, the command runner started
// anew for each repetition, against BM_RawSqliteFirstRead, this program
// started anew to read the rows once through a new connection).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <memory>
#include <string>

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

// About 64 KB of payload: a hidden system prompt, then user and assistant
// turns of mixed Chinese and ASCII text with line breaks.
domain::Session large_session(long n, std::int64_t updated_at_ms) {
    domain::Session s;
    s.id = uuid_n(n);
    s.title = "\u4f1a\u8bae\u8bb0\u5f55 " + std::to_string(n);
    s.model_profile_id = uuid_n(999999);
    s.messages.push_back(message(n * 10, domain::MessageRole::System, "You are helpful."));
    s.messages.back().hidden = true;
    std::string chunk;
    while (chunk.size() < 16000)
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

// One history file of 200 large sessions, filled once for all runs (the
// library calls each benchmark several times while it sizes the runs).
ScratchDir& history_dir() {
    static ScratchDir dir;
    return dir;
}

fs::path history_path() {
    return history_dir().path() / "history.sqlite3";
}

std::string self_path() {
    return fs::read_symlink("/proc/self/exe").string();
}

history::HistoryStore& full_history() {
    (void)history_dir();
    static history::HistoryStore store = [] {
        auto opened = history::HistoryStore::open(history_path());
        if (!opened)
            std::abort();
        for (long n = 1; n <= 200; ++n)
            (void)opened->upsert_session_row(large_session(n, 1000 + n));
        return std::move(*opened);
    }();
    return store;
}

void BM_ListHistory200Sessions64KB(benchmark::State& state) {
    auto& store = full_history();
    std::size_t bytes = domain::serialize_session(large_session(1, 1)).size();
    state.counters["payload_bytes"] = static_cast<double>(bytes);
    for (auto _ : state) {
        auto list = store.list_session_rows();
        if (!list || list->size() != 200)
            state.SkipWithError("list failed");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListHistory200Sessions64KB)->Unit(benchmark::kMillisecond);

constexpr const char* list_sql =
    "SELECT payload FROM sessions ORDER BY updated_at_ms DESC, id DESC";

// Every row's payload read through `db`, its bytes touched; the byte count.
std::size_t read_rows_raw(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, list_sql, -1, &statement, nullptr) != SQLITE_OK)
        std::abort();
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        const int size = sqlite3_column_bytes(statement, 0);
        bytes += static_cast<std::size_t>(size) + (size > 0 ? text[size - 1] : 0);
    }
    sqlite3_finalize(statement);
    return bytes;
}

void BM_RawSqliteRead200(benchmark::State& state) {
    (void)full_history();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(history_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        std::abort();
    for (auto _ : state)
        benchmark::DoNotOptimize(read_rows_raw(db));
    sqlite3_close_v2(db);
}
BENCHMARK(BM_RawSqliteRead200)->Unit(benchmark::kMillisecond);

// A child process's output up to and including the line holding `marker`.
bool read_until(int fd, std::string& pending, std::string_view marker) {
    char buffer[65536];
    for (;;) {
        const std::size_t at = pending.find(marker);
        if (at != std::string::npos && pending.find('\n', at) != std::string::npos)
            return true;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const auto& e : env)
        vars.push_back(const_cast<char*>(e.c_str()));
    vars.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), vars.data()) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    child.in = to_child[1];
    child.out = from_child[0];
    return child;
}

void finish(Child& child) {
    ::close(child.in);
    std::string rest;
    (void)read_until(child.out, rest, "\x01never");
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

// The command runner started fresh: settings read first (start-up done), then
// the first list_history timed from its request to its reply.
void BM_RunnerFirstListHistory(benchmark::State& state) {
    (void)full_history();
    static ScratchDir home;
    fs::create_directories(home.path() / "config");
    const std::vector<std::string> env = {
        "VELNARA_CONFIG_DIR=" + (home.path() / "config").string(),
        "VELNARA_DATA_DIR=" + history_path().parent_path().string(),
        "HOME=" + home.path().string(),
    };
    double later_ms = 0;
    for (auto _ : state) {
        Child child = spawn({VELNARA_COMMANDS_PROGRAM}, env);
        std::string out;
        const std::string_view first = "{\"cmd\":\"get_settings\",\"id\":1}\n";
        if (::write(child.in, first.data(), first.size()) < 0 ||
            !read_until(child.out, out, "\"id\":1}"))
            state.SkipWithError("the runner did not start");
        const auto start = std::chrono::steady_clock::now();
        const std::string_view list = "{\"cmd\":\"list_history\",\"id\":2}\n";
        if (::write(child.in, list.data(), list.size()) < 0 ||
            !read_until(child.out, out, "\"id\":2}"))
            state.SkipWithError("no list reply");
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (out.find("\"id\":2}") == std::string::npos || out.size() < 200 * 100)
            state.SkipWithError("short list reply");
        // A later call in the same process, for comparison.
        const std::string_view again = "{\"cmd\":\"list_history\",\"id\":3}\n";
        const auto again_start = std::chrono::steady_clock::now();
        if (::write(child.in, again.data(), again.size()) < 0 ||
            !read_until(child.out, out, "\"id\":3}"))
            state.SkipWithError("no second list reply");
        later_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              again_start)
                        .count();
        finish(child);
    }
    state.counters["later_call_ms"] = later_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RunnerFirstListHistory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// This program started fresh to read the rows once through a new connection;
// it reports the read's own time (see main).
void BM_RawSqliteFirstRead(benchmark::State& state) {
    (void)full_history();
    for (auto _ : state) {
        Child child = spawn({self_path(), "--raw-first-read", history_path().string()}, {});
        std::string out;
        if (!read_until(child.out, out, "us"))
            state.SkipWithError("no time reported");
        state.SetIterationTime(std::strtod(out.c_str(), nullptr) / 1e6);
        finish(child);
    }
}
BENCHMARK(BM_RawSqliteFirstRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

void BM_UpsertWithPruningAt200(benchmark::State& state) {
    auto& store = full_history();
    static long next = 100000;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = large_session(next, 1000 + next);
        ++next;
        state.ResumeTiming();
        if (!store.upsert_session_row(session))
            state.SkipWithError("store failed");
    }
}
BENCHMARK(BM_UpsertWithPruningAt200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The fresh process of BM_RawSqliteFirstRead: one read, its time in microseconds.
    if (argc == 3 && std::strcmp(argv[1], "--raw-first-read") == 0) {
        const auto start = std::chrono::steady_clock::now();
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return 1;
        const std::size_t bytes = read_rows_raw(db);
        sqlite3_close_v2(db);
        const auto end = std::chrono::steady_clock::now();
        std::printf("%.1f us %zu bytes\n",
                    std::chrono::duration<double, std::micro>(end - start).count(), bytes);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
