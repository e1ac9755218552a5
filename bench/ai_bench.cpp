// The chat client relaying a long stream of small deltas from a loopback
// server, side by side in the same run with a plain libcurl download of the
// same bytes (the floor) and a fair peer: libcurl, line splitting and a
// nlohmann-json parse of each delta. The stream comes one event per write (as
// a model sends it: the server sets the pace) or in writes of 64 KiB (the
// client's own work shows). Client and peer feed either a counting sink or
// the runner's JSON sink (each event's payload written as JSON, the work
// every real event costs). Also: the event-stream reader on one long line
// arriving in 16 KB reads, and the time from a cancellation to the request's
// final event.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "child_process.hpp"
#include "domain/settings_document.hpp"
#include "services/ai/chat_stream.hpp"
#include "services/ai/sse_decoder.hpp"
#include "support/loopback_ai_server.hpp"

namespace {

using namespace velnara;
using namespace std::chrono_literals;
namespace t = velnara::test;

constexpr int delta_count = 100'000;
constexpr const char* chat_path = "/v1/chat/completions";

// One event per write, as a model streams them (`bulk` false), or the same
// bytes in writes of 64 KiB, which leaves the client's own work exposed.
t::Reply long_stream(bool bulk) {
    t::Reply r;
    r.content_type = "text/event-stream";
    std::string pending;
    for (int i = 0; i <= delta_count; ++i) {
        std::string event =
            i < delta_count
                ? t::sse_event(t::delta_chunk("content", "tok" + std::to_string(i % 10)))
                : std::string("data: [DONE]\n\n");
        if (!bulk) {
            r.body.push_back(t::Action::write(std::move(event)));
            continue;
        }
        pending += event;
        if (pending.size() >= 65536 || i == delta_count)
            r.body.push_back(t::Action::write(std::exchange(pending, {})));
    }
    return r;
}

// The body's size, the same in both forms.
std::size_t long_stream_bytes() {
    static const std::size_t bytes = [] {
        std::size_t n = 0;
        for (const t::Action& a : long_stream(true).body)
            n += a.bytes.size();
        return n;
    }();
    return bytes;
}

// The stream's path: "/v1" (one write per event) or "/bulk".
std::string base_path(const benchmark::State& state) {
    return state.range(0) ? "/bulk" : "/v1";
}

t::LoopbackServer& server() {
    static t::LoopbackServer s;
    static const bool routed = [] {
        // Routed as fixed replies: served from one shared copy, never copied per request.
        s.route("POST", chat_path, long_stream(false));
        s.route("POST", "/bulk/chat/completions", long_stream(true));
        t::Reply stall = t::sse_reply({t::sse_event(t::delta_chunk("content", "first"))}, false);
        stall.body.push_back(t::Action::stall());
        s.route("POST", "/stall/chat/completions", std::move(stall));
        return true;
    }();
    (void)routed;
    return s;
}

ai::ChatRequest make_request(const std::string& base) {
    ai::ChatRequest r;
    r.request_id = json::Uuid::generate_v4();
    r.session_id = json::Uuid::generate_v4();
    r.profile.id = json::Uuid::generate_v4();
    r.profile.name = "bench";
    r.profile.endpoint = *endpoint::parse_chat_endpoint(base);
    r.profile.model = "bench-model";
    r.profile.auth_mode = domain::AuthMode::None;
    domain::ChatMessage m;
    m.id = json::Uuid::generate_v4();
    m.content.push_back(domain::TextPart{"go"});
    r.messages.push_back(std::move(m));
    r.stream = true;
    return r;
}

class CountingSink final : public ai::ChatEventSink {
  public:
    explicit CountingSink(bool json = false) : json_(json) {}
    std::expected<void, ai::AiError> emit(const domain::ChatStreamEvent& event) override {
        if (json_) {
            // What the runner's sink does with every event before the host queues it.
            json_bytes +=
                domain::chat_event_name(event).size() + domain::serialize_chat_event(event).size();
        }
        // Counting is all a delta costs; a waiter is woken by the first event
        // and by the final one, the only ones waited for.
        const bool delta = std::holds_alternative<domain::ChatDeltaEvent>(event);
        if (delta && ++deltas > 1)
            return {};
        if (!delta)
            final_at = std::chrono::steady_clock::now();
        std::lock_guard lock(m);
        ++events;
        cv.notify_all();
        return {};
    }
    void wait_for_events(int n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return events >= n; });
    }
    long deltas = 0;  // written by the request's thread, read once it ended
    std::size_t json_bytes = 0;
    std::chrono::steady_clock::time_point final_at;
    std::mutex m;
    std::condition_variable cv;
    int events = 0;

  private:
    bool json_;
};

std::size_t count_bytes(char*, std::size_t size, std::size_t n, void* total) {
    *static_cast<std::size_t*>(total) += size * n;
    return size * n;
}

// The same POST with libcurl alone: the bytes are only counted.
void BM_PlainCurlDownload(benchmark::State& state) {
    const std::string url = server().url(base_path(state) + "/chat/completions");
    const std::string body =
        R"({"messages":[{"content":"go","role":"user"}],"model":"bench-model","stream":true})";
    std::size_t bytes = 0;
    for (auto _ : state) {
        CURL* easy = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
        headers = curl_slist_append(headers, "accept: text/event-stream");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &count_bytes);
        bytes = 0;
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
        if (curl_easy_perform(easy) != CURLE_OK)
            state.SkipWithError("download failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["deltas/s"] = benchmark::Counter(
        static_cast<double>(delta_count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainCurlDownload)
    ->ArgName("bulk")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Args: bulk (0: one event per write, 1: 64 KiB writes), json sink (0: counting, 1: the runner's).
void relay_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bulk", "json"})
        ->Args({0, 0})
        ->Args({1, 0})
        ->Args({0, 1})
        ->Args({1, 1})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
}

void BM_ChatClientStream(benchmark::State& state) {
    ai::AiClient client(*ai::HttpClient::create());
    const std::string base = server().url(base_path(state));
    long deltas = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>(state.range(1) != 0);
        auto result = ai::start_chat_stream(client, make_request(base), std::nullopt, sink).run();
        if (!result)
            state.SkipWithError("stream failed");
        deltas = sink->deltas;
    }
    if (deltas != delta_count)
        state.SkipWithError("deltas lost");
    // The CSV report takes its columns from the first run: every run beside
    // the plain download carries the same counters.
    state.counters["bytes"] = static_cast<double>(long_stream_bytes());
    state.counters["deltas/s"] = benchmark::Counter(
        static_cast<double>(delta_count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChatClientStream)->Apply(relay_args);

// The peers' event-stream split: lines by LF (a CR before it dropped), data
// lines gathered, an empty line ends an event (Derived::event()).
template <class Derived>
struct PeerLineSplit {
    std::string pending;
    std::string data;

    void feed(const char* bytes, std::size_t n) {
        pending.append(bytes, n);
        std::size_t at = 0;
        while (const void* lf = std::memchr(pending.data() + at, '\n', pending.size() - at)) {
            const std::size_t end =
                static_cast<std::size_t>(static_cast<const char*>(lf) - pending.data());
            std::string_view line(pending.data() + at, end - at);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty()) {
                event();
            } else if (line.starts_with("data:")) {
                line.remove_prefix(line.starts_with("data: ") ? 6 : 5);
                data.append(line);
            }
            at = end + 1;
        }
        pending.erase(0, at);
    }

    // An event's delta text, when it has one, goes to Derived::on_delta().
    void event() {
        if (data != "[DONE]") {
            nlohmann::json chunk = nlohmann::json::parse(data, nullptr, false);
            if (!chunk.is_discarded()) {
                const auto& delta = chunk["choices"][0]["delta"];
                if (auto text = delta.find("content"); text != delta.end() && text->is_string())
                    static_cast<Derived*>(this)->on_delta(
                        text->template get_ref<const std::string&>());
            }
        }
        data.clear();
    }

    // libcurl's write callback for a Derived.
    static std::size_t write(char* bytes, std::size_t size, std::size_t n, void* self) {
        static_cast<Derived*>(self)->feed(bytes, size * n);
        return size * n;
    }
};

// The fair peer: what a straightforward client built from libcurl and
// nlohmann-json does for each delta, into the same sinks.
struct PeerState : PeerLineSplit<PeerState> {
    CountingSink* sink = nullptr;
    ai::ChatRequest* request = nullptr;
    long deltas = 0;

    void on_delta(const std::string& text) {
        ++deltas;
        (void)sink->emit(domain::ChatDeltaEvent{request->request_id, request->session_id,
                                                domain::DeltaKind::Content, text});
    }
};

void BM_FairPeerStream(benchmark::State& state) {
    const std::string url = server().url(base_path(state) + "/chat/completions");
    const std::string body =
        R"({"messages":[{"content":"go","role":"user"}],"model":"bench-model","stream":true})";
    ai::ChatRequest request = make_request(server().url(base_path(state)));
    long deltas = 0;
    for (auto _ : state) {
        CountingSink sink(state.range(1) != 0);
        PeerState peer;
        peer.sink = &sink;
        peer.request = &request;
        CURL* easy = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
        headers = curl_slist_append(headers, "accept: text/event-stream");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &PeerState::write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &peer);
        if (curl_easy_perform(easy) != CURLE_OK)
            state.SkipWithError("download failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        deltas = peer.deltas;
    }
    if (deltas != delta_count)
        state.SkipWithError("deltas lost");
    state.counters["deltas/s"] = benchmark::Counter(
        static_cast<double>(delta_count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FairPeerStream)->Apply(relay_args);

// ---- the relay end to end, each side its own process on pipes ----
//
// The same stream of 100,000 deltas in 64 KiB writes, timed from the request
// line written to the last line read from the relaying process's output:
// the command runner (send_chat, every event a JSON line, then the reply),
// and the fair peer (this program with --fair-peer: libcurl, the event
// split, nlohmann-json for each chunk and for each line, each line written
// as it is made). Beside them the floor: curl itself writing the body to
// /dev/null, by its own timing.

constexpr const char* relay_profile_id = "7d1f2c3a-5b6e-4f70-8a9b-0c1d2e3f4a5b";
constexpr const char* relay_session_id = "2b3c4d5e-6f70-4a1b-8c2d-3e4f5a6b7c8d";

// One relay process kept for the whole run.
struct Relay {
    bench::Child child;
    long next_id = 1;
    std::filesystem::path dir;
};

std::string fresh_request_id() {
    return json::Uuid::generate_v4().to_string();
}

// A runner started from `program`, its settings naming the loopback server.
Relay start_runner_relay(const std::string& program) {
    Relay r;
    std::string pattern = (std::filesystem::temp_directory_path() / "velnara-relay-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    r.dir = pattern;
    std::filesystem::create_directories(r.dir / "config");
    r.child =
        bench::spawn({program}, {"VELNARA_CONFIG_DIR=" + (r.dir / "config").string(),
                                 "VELNARA_DATA_DIR=" + r.dir.string(), "HOME=" + r.dir.string()});
    domain::AppSettings settings = domain::default_settings();
    domain::ModelProfile profile;
    profile.id = *json::Uuid::parse(relay_profile_id);
    profile.name = "Loopback";
    profile.endpoint = *endpoint::parse_chat_endpoint(server().url("/bulk"));
    profile.model = "bench-model";
    profile.auth_mode = domain::AuthMode::None;
    settings.models.push_back(profile);
    std::string out;
    if (!bench::write_line(r.child, R"({"cmd":"save_settings","args":{"settings":)" +
                                        domain::serialize_settings_reply(settings) +
                                        "},\"id\":0}\n") ||
        !bench::read_until(r.child.out, out, "\"id\":0}"))
        std::abort();
    return r;
}

Relay& runner_relay() {
    static Relay relay = start_runner_relay(VELNARA_COMMANDS_PROGRAM);
    return relay;
}

Relay& peer_relay() {
    static Relay relay = [] {
        Relay r;
        r.child = bench::spawn({std::filesystem::read_symlink("/proc/self/exe").string(),
                                "--fair-peer", server().url("/bulk/chat/completions")},
                               {});
        return r;
    }();
    return relay;
}

// Reads a relay's output for one request up to its reply line, which ends
// with `end` and is the last line written for the request (nothing more
// comes before the next request): each read's last bytes are compared, no
// byte is searched, so the reader costs little beside the relay it times.
// `tail` keeps the last few kilobytes; `bytes` counts all that was read.
bool read_reply(int fd, std::string& tail, std::string_view end, std::size_t& bytes) {
    static char buffer[1 << 16];
    constexpr std::size_t kept = 4096;
    tail.clear();
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        const auto got = static_cast<std::size_t>(n);
        bytes += got;
        if (got >= kept) {
            tail.assign(buffer + got - kept, kept);
        } else {
            tail.append(buffer, got);
            if (tail.size() > 2 * kept)
                tail.erase(0, tail.size() - kept);
        }
        if (tail.ends_with(end))
            return true;
    }
}

// One request through `relay`, read to its reply line; the seconds it took.
double relay_once(Relay& relay, benchmark::State& state, std::size_t& bytes) {
    const long id = relay.next_id++;
    const std::string line =
        R"({"cmd":"send_chat","args":{"request":{"requestId":")" + fresh_request_id() +
        R"(","sessionId":")" + relay_session_id + R"(","modelProfileId":")" + relay_profile_id +
        R"(","messages":[{"id":")" + fresh_request_id() +
        R"(","role":"user","content":[{"type":"text","text":"go"}],"createdAtMs":1}],"stream":true}},"id":)" +
        std::to_string(id) + "}\n";
    std::string out;
    bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    if (!bench::write_line(relay.child, line) ||
        !read_reply(relay.child.out, out, "\"id\":" + std::to_string(id) + "}\n", bytes))
        state.SkipWithError("no reply");
    const auto end = std::chrono::steady_clock::now();
    // A failure is a short line; an answer of many megabytes is only seen by its tail.
    if (out.find("{\"err\":") != std::string::npos || bytes < delta_count * 50)
        state.SkipWithError("the relay failed");
    return std::chrono::duration<double>(end - start).count();
}

// The processor time `pid` has used so far, all its threads (ended ones
// too), in seconds; counted in clock ticks, so only a sum over many requests
// says much.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which ends with the last ')':
    // utime and stime are the 12th and 13th of them.
    std::size_t at = text.rfind(')');
    double ticks = 0;
    for (int field = 0; field < 13 && at != std::string::npos; ++field) {
        at = text.find(' ', at + 1);
        if (field >= 11 && at != std::string::npos)
            ticks += std::strtod(text.c_str() + at + 1, nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every relay run reports its sink's bytes and the relay's processor time
// per request (all its threads, so what runs beside the request shows too).
void relay_counters(benchmark::State& state, double bytes, double cpu_seconds) {
    state.counters["output_bytes"] = bytes;
    state.counters["cpu_ms"] =
        state.iterations() > 0 ? 1000 * cpu_seconds / static_cast<double>(state.iterations()) : 0;
}

void relay_bench(benchmark::State& state, Relay& relay) {
    std::size_t bytes = 0;
    const double cpu_before = process_cpu_seconds(relay.child.pid);
    for (auto _ : state)
        state.SetIterationTime(relay_once(relay, state, bytes));
    relay_counters(state, static_cast<double>(bytes),
                   process_cpu_seconds(relay.child.pid) - cpu_before);
}

void BM_RelayRunner(benchmark::State& state) {
    relay_bench(state, runner_relay());
}
BENCHMARK(BM_RelayRunner)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// Another build of the runner, named by VELNARA_RELAY_BASELINE, interleaved
// with this one's: a change to the relay measured before and after in one run.
void BM_RelayRunnerBaseline(benchmark::State& state) {
    static Relay relay = start_runner_relay(std::getenv("VELNARA_RELAY_BASELINE"));
    relay_bench(state, relay);
}

void BM_RelayFairPeer(benchmark::State& state) {
    relay_bench(state, peer_relay());
}
BENCHMARK(BM_RelayFairPeer)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// curl -o /dev/null, timed by curl itself (its start-up left out).
void BM_RelayCurlToDevNull(benchmark::State& state) {
    const std::string url = server().url("/bulk/chat/completions");
    double bytes = 0;
    // curl's own, start-up included: its children are the only ones ended here.
    const auto children_cpu = [] {
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        const auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    };
    const double cpu_before = children_cpu();
    for (auto _ : state) {
        bench::Child child = bench::spawn(
            {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{size_download}\n",
             "-H", "content-type: application/json", "-H", "accept: text/event-stream", "-d",
             R"({"messages":[{"content":"go","role":"user"}],"model":"bench-model","stream":true})",
             url},
            {});
        std::string out;
        if (!bench::read_until(child.out, out, "\n"))
            state.SkipWithError("curl failed");
        char* rest = nullptr;
        state.SetIterationTime(std::strtod(out.c_str(), &rest));
        bytes = std::strtod(rest, nullptr);
        bench::finish(child);
    }
    // What it wrote to its sink; the same counters as the relays', which the
    // CSV report needs of every run.
    relay_counters(state, bytes, children_cpu() - cpu_before);
}
BENCHMARK(BM_RelayCurlToDevNull)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// The fair peer's process: for each request line read, the stream fetched
// and relayed, one JSON line per delta written as it is made, then the reply.
struct RelayPeer : PeerLineSplit<RelayPeer> {
    std::string request_id;
    std::string content;

    void line(const nlohmann::json& value) {
        const std::string text = value.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    void on_delta(const std::string& text) {
        content += text;
        line({{"event", "chat://delta"},
              {"payload",
               {{"type", "delta"},
                {"requestId", request_id},
                {"sessionId", relay_session_id},
                {"kind", "content"},
                {"text", text}}}});
    }
};

int fair_peer(const char* url) {
    char input[1 << 14];
    while (std::fgets(input, sizeof input, stdin)) {
        const nlohmann::json call = nlohmann::json::parse(input, nullptr, false);
        if (call.is_discarded())
            continue;
        RelayPeer peer;
        peer.request_id = call["args"]["request"]["requestId"].get<std::string>();
        const nlohmann::json body = {{"model", "bench-model"},
                                     {"stream", true},
                                     {"messages", {{{"role", "user"}, {"content", "go"}}}}};
        const std::string body_text = body.dump();
        CURL* easy = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
        headers = curl_slist_append(headers, "accept: text/event-stream");
        curl_easy_setopt(easy, CURLOPT_URL, url);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_text.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RelayPeer::write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &peer);
        const CURLcode rc = curl_easy_perform(easy);
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        const nlohmann::json result = {{"type", "completed"},
                                       {"requestId", peer.request_id},
                                       {"sessionId", relay_session_id},
                                       {"content", peer.content},
                                       {"reasoning", ""}};
        peer.line({{"event", "chat://completed"}, {"payload", result}});
        // Written as the runner writes its reply: the value first, then the id.
        const std::string reply = std::string(rc == CURLE_OK ? "{\"ok\":" : "{\"err\":") +
                                  result.dump() + ",\"id\":" + call["id"].dump() + "}\n";
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}

// One data line of 8, 16 or 32 MB fed in reads of 16 KB and taken out as
// the chat stream takes it, without a copy: linear in the bytes.
void BM_SseLongLine(benchmark::State& state) {
    const std::string line =
        "data: " + std::string(static_cast<std::size_t>(state.range(0)) << 20, 'x') + "\n\n";
    for (auto _ : state) {
        ai::SseDecoder decoder;
        std::optional<ai::SseItemView> item;
        for (std::size_t at = 0; at < line.size() && !item; at += 16384) {
            decoder.feed(std::string_view(line).substr(at, 16384));
            item = decoder.next_view();
        }
        if (item)
            benchmark::DoNotOptimize(item->event.data.back());
        if (!item || item->kind != ai::SseItem::Kind::Event)
            state.SkipWithError("no event");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SseLongLine)->ArgName("MB")->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

// From cancel_request to the "chat://cancelled" event, with the stream idle.
void BM_CancelToFinalEvent(benchmark::State& state) {
    ai::AiClient client(*ai::HttpClient::create());
    const std::string base = server().url("/stall");
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        ai::ChatRequest request = make_request(base);
        const json::Uuid id = request.request_id;
        std::jthread task([&client, &sink, request = std::move(request)]() mutable {
            (void)ai::start_chat_stream(client, std::move(request), std::nullopt, sink).run();
        });
        sink->wait_for_events(1);
        std::this_thread::sleep_for(5ms);  // let the transfer settle into its wait
        const auto cancelled_at = std::chrono::steady_clock::now();
        client.cancel_request(id);
        sink->wait_for_events(2);
        state.SetIterationTime(
            std::chrono::duration<double>(sink->final_at - cancelled_at).count());
    }
}
BENCHMARK(BM_CancelToFinalEvent)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--fair-peer")
        return fair_peer(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (std::getenv("VELNARA_RELAY_BASELINE") != nullptr) {
        benchmark::RegisterBenchmark("BM_RelayRunnerBaseline", BM_RelayRunnerBaseline)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->MinTime(2.0);
    }
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
