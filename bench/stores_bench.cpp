// The stores on real files: a settings read with its credential checks, the
// history list over a full table of large sessions, and one store that
// prunes the table back to its limit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "commands/app_state.hpp"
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
    s.messages.push_back(message(n * 10, domain::MessageRole::system, "You are helpful."));
    s.messages.back().hidden = true;
    std::string chunk;
    while (chunk.size() < 16000)
        chunk += "The quick brown fox \u8df3\u8fc7\u61d2\u72d7 jumps.\n  ";
    for (int turn = 0; turn < 4; ++turn)
        s.messages.push_back(
            message(n * 10 + turn + 1,
                    turn % 2 ? domain::MessageRole::assistant : domain::MessageRole::user, chunk));
    s.created_at_ms = updated_at_ms - 60000;
    s.updated_at_ms = updated_at_ms;
    return s;
}

void BM_ReadSettings20BearerProfiles(benchmark::State& state) {
    ScratchDir dir;
    auto credentials = std::make_shared<credentials::MemoryCredentialStore>();
    auto history = history::HistoryStore::open(dir.path() / "history.sqlite3");
    commands::AppState app(
        dir.path() / "settings.json", credentials,
        std::make_shared<ai::AiClient>(*ai::HttpClient::create(ai::HttpClientOptions{})),
        std::move(*history));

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
    if (!settings::write_settings(app, settings))
        state.SkipWithError("write failed");

    for (auto _ : state) {
        auto read = settings::read_settings(app);
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReadSettings20BearerProfiles)->Unit(benchmark::kMicrosecond);

// One history file of 200 large sessions, filled once for all runs (the
// library calls each benchmark several times while it sizes the runs).
history::HistoryStore& full_history() {
    static ScratchDir dir;
    static history::HistoryStore store = [] {
        auto opened = history::HistoryStore::open(dir.path() / "history.sqlite3");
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

BENCHMARK_MAIN();
