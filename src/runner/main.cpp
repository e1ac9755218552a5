// velnara-commands: the back end without a display. It starts the program
// on the headless host against the real stores and serves command calls read
// from standard input, one JSON object per line:
//
//     {"cmd": "get_settings", "args": {}, "id": 1}
//
// Calls are served as they arrive (two send_chat stream side by side). Every
// reply and every event goes to standard output as one line, in the order the
// pages would receive them:
//
//     {"ok": <reply>, "id": 1}      {"err": <failure>, "id": 1}
//     {"event": "chat://delta", "payload": <payload>}
//
// The reply and payload are the JSON texts exactly as answered or emitted;
// "id" is echoed as given and left out when the call had none. At the end of
// the input the runner waits for every call to be answered, then exits;
// exit_application and restart_application end it at once.
//
// Environment: VELNARA_CONFIG_DIR and VELNARA_DATA_DIR (absolute) as for the
// program; VELNARA_CREDENTIALS=secret-service for the Secret Service instead
// of an in-memory credential store; VELNARA_DESKTOP_SCRIPT, the path of a
// simulated-desktop script (without one the desktop is empty);
// VELNARA_DESKTOP=x11 for the real X11 desktop on DISPLAY instead of the
// simulated one.

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "capture/desktop/sim/sim_desktop.hpp"
#include "capture/desktop/x11/x11_desktop.hpp"
#include "commands/dispatch.hpp"
#include "commands/host_event_sink.hpp"
#include "domain/chat_records.hpp"
#include "host/headless/headless_host.hpp"
#include "json/parser.hpp"
#include "json/scan.hpp"
#include "json/writer.hpp"
#include "platform/thread_name.hpp"
#include "services/credentials/memory_credential_store.hpp"
#include "services/credentials/secret_buffer.hpp"
#include "services/credentials/secret_service_store.hpp"
#include "shell/startup.hpp"
#include "shortcut/shortcut_text.hpp"

namespace velnara::runner {
namespace {

constexpr int usage_exit_code = 2;
constexpr int startup_exit_code = 1;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// Whole lines only: the loop thread writes replies and events, the reading
// thread its own complaints, a chat's task its events. Lines handed over
// while nothing is pending or being written go out at once from the caller's
// thread, as far as the pipe takes them without waiting (a lone reply costs
// no wake-up of another thread), except a chat's events; the rest, and
// whatever comes while a write is under way, goes to a writer thread, which
// writes whatever gathered while its last write was under way in one go, so
// a stream of many small events costs a few large writes. A large piece of
// lines is queued as it was handed over, not copied, and its buffer goes
// back to a later caller once written. No caller ever waits on the pipe,
// and the lines keep the order they were handed over in. Every line is
// written before the object is gone.
class Output {
  public:
    Output() : writer_([this](std::stop_token stop) { write_lines(stop); }) {}
    ~Output() {
        writer_.request_stop();
        writer_.join();
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Who may write lines handed over while the writer is idle: the caller
    // (a reply, a complaint), or only the writer (a stream's events, whose
    // thread goes back to reading the stream while they are written).
    enum class Hand : std::uint8_t { Caller, Writer };

    // Whole lines, taken from `text` (left empty, perhaps with the room of
    // a buffer already written).
    void lines(std::string& text, Hand hand = Hand::Caller) {
        if (text.empty())
            return;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (!pending_.empty()) {
                // A writer with lines in hand looks for more before it sleeps.
                if (text.size() < queued_bytes && pending_.back().size() < queued_bytes)
                    pending_.back().append(text);
                else
                    queue(text);
            } else {
                iovec part{text.data(), text.size()};
                const std::size_t written =
                    writing_ || hand == Hand::Writer ? 0 : write_now(&part, 1);
                if (written < text.size()) {
                    text.erase(0, written);
                    queue(text);
                    wake = true;
                }
            }
        }
        text.clear();
        if (text.capacity() > kept_bytes)
            text = std::string();  // it held a whole long answer
        if (wake)
            ready_.notify_one();
    }

    // One line made of `pieces`, written from them where it goes out at
    // once, so that a long reply is not first copied into a line.
    void line(std::initializer_list<std::string_view> pieces) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            std::size_t written = 0;
            if (pending_.empty()) {
                if (!writing_ && pieces.size() <= max_pieces) {
                    std::array<iovec, max_pieces + 1> parts;
                    std::size_t count = 0;
                    for (std::string_view piece : pieces)
                        parts[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
                    parts[count++] = iovec{const_cast<char*>("\n"), 1};
                    written = write_now(parts.data(), count);
                }
                wake = true;
            }
            // The rest, past what was written, for the writer.
            std::string* rest = nullptr;
            for (std::string_view piece : pieces) {
                const std::size_t skip = std::min(written, piece.size());
                written -= skip;
                if (skip < piece.size()) {
                    if (rest == nullptr)
                        rest = &last_pending();
                    rest->append(piece.substr(skip));
                }
            }
            if (written == 0)
                (rest != nullptr ? *rest : last_pending()).push_back('\n');
            else
                wake = false;  // the whole line is out
        }
        if (wake)
            ready_.notify_one();
    }
    static constexpr std::size_t max_pieces = 5;

    static void append_line(std::string& out, std::initializer_list<std::string_view> pieces) {
        for (std::string_view piece : pieces)
            out.append(piece);
        out.push_back('\n');
    }

  private:
    // The caller holds mutex_. `text` joins the queue as it is and is given
    // a written buffer's room in its place, if one is spare.
    void queue(std::string& text) {
        pending_.push_back(std::move(text));
        text = std::string();
        if (!spare_.empty()) {
            text.swap(spare_.back());
            spare_.pop_back();
        }
    }

    // The caller holds mutex_: the last queued buffer, one added if none is.
    std::string& last_pending() {
        if (pending_.empty()) {
            std::string text;
            queue(text);
            pending_.back().swap(text);  // the spare room, not the empty string
        }
        return pending_.back();
    }

    // Writes what the pipe takes of `parts` without waiting; the bytes
    // written. The caller holds mutex_, with nothing pending or being
    // written. Where a write cannot be told not to wait (a terminal, an old
    // kernel) nothing is written here, now or later.
    std::size_t write_now(const iovec* parts, std::size_t count) {
        if (!direct_)
            return 0;
        for (;;) {
            const ssize_t n =
                ::pwritev2(STDOUT_FILENO, parts, static_cast<int>(count), -1, RWF_NOWAIT);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno == EINTR)
                continue;
            if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)
                direct_ = false;
            // Full, or failing: the writer tries and finds out.
            return 0;
        }
    }

    // Writes `batch` whole, in order, each buffer going back to the callers
    // as soon as it is written; stops early only when the reader is gone.
    void write_all(std::vector<std::string>& batch) {
        std::array<iovec, 64> parts;
        std::size_t first = 0;   // the first buffer not written whole
        std::size_t offset = 0;  // how much of it is
        while (first < batch.size()) {
            std::size_t count = 0;
            for (std::size_t i = first; i < batch.size() && count < parts.size(); ++i) {
                const std::size_t skip = i == first ? offset : 0;
                parts[count++] = iovec{batch[i].data() + skip, batch[i].size() - skip};
            }
            ssize_t n = ::writev(STDOUT_FILENO, parts.data(), static_cast<int>(count));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;  // the reader is gone: nobody is left to read the rest
            auto left = static_cast<std::size_t>(n);
            while (first < batch.size() && left >= batch[first].size() - offset) {
                left -= batch[first].size() - offset;
                offset = 0;
                std::lock_guard lock(mutex_);
                recycle(batch[first++]);
            }
            offset += left;
        }
    }

    // The caller holds mutex_. A written buffer goes round to the callers;
    // one that held a whole long answer is not kept, nor more than a few.
    void recycle(std::string& text) {
        if (text.capacity() <= kept_bytes && spare_.size() < kept_buffers) {
            text.clear();
            spare_.push_back(std::move(text));
        }
        text = std::string();
    }

    void write_lines(std::stop_token stop) {
        const platform::ThreadNameScope name("velnara-output");
        std::vector<std::string> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                for (std::string& text : batch)
                    recycle(text);  // those left when the reader went away
                batch.clear();
                // Past a stop request it goes on until nothing is left.
                writing_ = false;
                if (!ready_.wait(lock, stop, [&] { return !pending_.empty(); }))
                    return;
                batch.swap(pending_);
                writing_ = true;
            }
            write_all(batch);
        }
    }

    static constexpr std::size_t kept_bytes = std::size_t{1} << 20;
    static constexpr std::size_t kept_buffers = 8;
    // Lines handed over while others wait are added to the last buffer
    // queued up to this size; larger pieces are queued as they are.
    static constexpr std::size_t queued_bytes = std::size_t{16} << 10;

    std::mutex mutex_;  // guards pending_, spare_, writing_ and direct_
    std::condition_variable_any ready_;
    std::vector<std::string> pending_;  // lines handed over, in order
    std::vector<std::string> spare_;    // written buffers, emptied, to hand back
    bool writing_ = false;              // the writer holds lines it has not written yet
    bool direct_ = true;                // the pipe can be written without waiting
    std::jthread writer_;               // last: started once the rest is in place
};

// A request's chat events, written as the lines the host's would be
// ({"event":<name>,"payload":<payload>}) without passing through its queue:
// the lines of one network read are handed to the writer together at
// flush() (a long read's in several pieces), and a delta's line is written
// in place (the part before its text is the same for the whole stream),
// first into a few kilobytes kept in the cache, then past the cache into the
// lines handed over.
class ChatEventLines final : public ai::ChatEventSink {
  public:
    explicit ChatEventLines(Output& out) : out_(out) {}
    ~ChatEventLines() override { flush(); }
    ChatEventLines(const ChatEventLines&) = delete;
    ChatEventLines& operator=(const ChatEventLines&) = delete;

    std::expected<void, ai::AiError> emit(const domain::ChatStreamEvent& event) override {
        if (const auto* delta = std::get_if<domain::ChatDeltaEvent>(&event)) {
            const std::string& head = delta_head(*delta);
            const std::string_view text = delta->text;
            if (json::scan::plain_ascii(text)) {
                // Written as it is, the line in one piece.
                constexpr std::string_view end = "\"}}\n";
                const std::size_t at = stage_.size();
                const std::size_t size = at + head.size() + 1 + text.size() + end.size();
                if (size > stage_.capacity())
                    stage_.reserve(std::max(size, 2 * stage_.capacity()));
                stage_.resize_and_overwrite(size, [&](char* p, std::size_t n) {
                    p = std::copy(head.begin(), head.end(), p + at);
                    *p++ = '"';
                    p = std::copy(text.begin(), text.end(), p);
                    std::copy(end.begin(), end.end(), p);
                    return n;
                });
            } else {
                stage_.append(head);
                json::append_escaped(stage_, text);
                stage_.append("}}\n");
            }
            if (stage_.size() >= stage_bytes) {
                unstage();
                if (lines_.size() >= flush_bytes)
                    flush();
            }
            return delivered_;
        }
        std::string payload = domain::serialize_chat_event(event);
        const std::string name = host::json_string(domain::chat_event_name(event));
        if (payload.size() < stage_bytes) {
            Output::append_line(stage_, {"{\"event\":", name, ",\"payload\":", payload, "}"});
            return delivered_;
        }
        // A large payload (a whole answer) is made its line where it was
        // written and handed over as it is, behind the lines before it,
        // rather than copied through the stage.
        flush();
        payload.insert(0, "{\"event\":" + name + ",\"payload\":");
        payload.append("}\n");
        out_.lines(payload, Output::Hand::Writer);
        return delivered_;
    }

    void flush() override {
        unstage();
#if defined(__SSE2__)
        // The lines written past the cache are in memory before another
        // thread is told of them.
        _mm_sfence();
#endif
        out_.lines(lines_, Output::Hand::Writer);
    }

  private:
    // The staged lines move to lines_, written past the processor's cache
    // where they are many: the writer's thread reads them next, not this
    // one, and a store that must first fetch its line would stall the stream.
    void unstage() {
        const std::size_t n = stage_.size();
        if (n == 0)
            return;
        const std::size_t at = lines_.size();
        if (at + n > lines_.capacity())
            lines_.reserve(std::max(at + n, 2 * lines_.capacity()));
        lines_.resize_and_overwrite(at + n, [&](char* p, std::size_t size) {
            char* to = p + at;
            const char* from = stage_.data();
            const char* const end = from + n;
#if defined(__SSE2__)
            while (from < end && (reinterpret_cast<std::uintptr_t>(to) & 15) != 0)
                *to++ = *from++;
            for (; end - from >= 16; from += 16, to += 16) {
                _mm_stream_si128(reinterpret_cast<__m128i*>(to),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
            }
#endif
            std::copy(from, end, to);
            return size;
        });
        stage_.clear();
    }

    // A delta's line up to its text: the payload of the same delta with an
    // empty text, less that text and the payload's closing brace.
    const std::string& delta_head(const domain::ChatDeltaEvent& delta) {
        Head& head = heads_[delta.kind == domain::DeltaKind::Content ? 0 : 1];
        if (head.text.empty() || head.request_id != delta.request_id ||
            head.session_id != delta.session_id) {
            head.request_id = delta.request_id;
            head.session_id = delta.session_id;
            std::string payload = domain::serialize_chat_event(
                domain::ChatDeltaEvent{delta.request_id, delta.session_id, delta.kind, {}});
            payload.resize(payload.size() - std::string_view("\"\"}").size());
            head.text = "{\"event\":" + host::json_string(domain::chat_event_name(delta)) +
                        ",\"payload\":" + payload;
        }
        return head.text;
    }

    struct Head {
        json::Uuid request_id;
        json::Uuid session_id;
        std::string text;  // empty until first written
    };

    // What emit answers, read whole from here: built in place, piece by
    // piece, it was read back wider than it was written, which stalls.
    const std::expected<void, ai::AiError> delivered_{};

    // A long network read's lines go out in pieces of about this size: the
    // writer starts on the first while the rest are made, and the pieces'
    // buffers are small enough to go round between this thread and the
    // writer rather than be made afresh for each read.
    static constexpr std::size_t flush_bytes = std::size_t{256} << 10;

    // Lines are made here, in a few kilobytes that stay in the cache, before
    // they join lines_.
    static constexpr std::size_t stage_bytes = std::size_t{4} << 10;

    Output& out_;
    std::string stage_;  // emitted, not yet in lines_
    std::string lines_;  // emitted, not yet flushed
    Head heads_[2];      // content, reasoning
};

class ChatEventLineRoute final : public commands::ChatEventRoute {
  public:
    explicit ChatEventLineRoute(Output& out) : out_(out) {}
    std::shared_ptr<ai::ChatEventSink> make_sink() override {
        return std::make_shared<ChatEventLines>(out_);
    }

  private:
    Output& out_;
};

void append_answer_line(std::string& out, bool ok, std::string_view value,
                        const std::optional<std::string>& id) {
    if (id)
        Output::append_line(out, {ok ? "{\"ok\":" : "{\"err\":", value, ",\"id\":", *id, "}"});
    else
        Output::append_line(out, {ok ? "{\"ok\":" : "{\"err\":", value, "}"});
}

// The two keys a shortcut text stands for, so that the host tells texts
// naming the same keys apart from others as a desktop would.
std::optional<std::string> shortcut_keys(std::string_view text) {
    auto parsed = shortcut::parse_shortcut(text);
    if (!parsed)
        return std::nullopt;
    return std::to_string(parsed->modifiers) + "+" + parsed->key;
}

std::expected<std::shared_ptr<desktop::sim::SimDesktop>, std::string> load_desktop() {
    if (auto script = environment("VELNARA_DESKTOP_SCRIPT")) {
        auto desktop = desktop::sim::SimDesktop::from_script_file(*script);
        if (!desktop)
            return std::unexpected("desktop script " + *script + ": " + desktop.error());
        return *desktop;
    }
    return desktop::sim::SimDesktop::create(
        desktop::sim::ClockSpec{.mode = desktop::sim::ClockMode::RealTime});
}

std::expected<std::function<std::shared_ptr<credentials::CredentialStore>()>, std::string>
credential_backend() {
    const std::string choice = environment("VELNARA_CREDENTIALS").value_or("memory");
    if (choice == "memory") {
        return [] { return std::make_shared<credentials::MemoryCredentialStore>(); };
    }
    if (choice == "secret-service") {
        return [] {
            return std::make_shared<credentials::SecretServiceCredentialStore>(
                std::string(credentials::default_service_name));
        };
    }
    return std::unexpected("VELNARA_CREDENTIALS must be \"memory\" or \"secret-service\", not \"" +
                           choice + "\"");
}

// Standard input a line at a time, read in large pieces: std::getline on
// std::cin, which stays in step with stdio, asks for every byte separately.
// The bytes of a line are wiped here once it has been handed over (a
// credential may travel in it). The last line needs no line feed.
class InputLines {
  public:
    // The next line, without its line feed; false at the end of the input.
    bool next(std::string& line) {
        for (;;) {
            const char* from = buffer_.data() + start_;
            if (const void* feed = std::memchr(from, '\n', end_ - start_)) {
                take(line, static_cast<std::size_t>(static_cast<const char*>(feed) - from), 1);
                return true;
            }
            if (start_ != 0) {  // the unfinished line moves to the front, its old place wiped
                std::memmove(buffer_.data(), from, end_ - start_);
                credentials::wipe_memory(buffer_.data() + (end_ - start_), start_);
                end_ -= start_;
                start_ = 0;
            }
            if (end_ == buffer_.size()) {  // a longer line: a larger buffer, the old one wiped
                std::string larger(2 * buffer_.size(), '\0');
                std::memcpy(larger.data(), buffer_.data(), end_);
                credentials::wipe_memory(buffer_.data(), buffer_.size());
                buffer_.swap(larger);
            }
            const ssize_t n = ::read(STDIN_FILENO, buffer_.data() + end_, buffer_.size() - end_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (end_ == 0)
                    return false;
                take(line, end_, 0);
                return true;
            }
            end_ += static_cast<std::size_t>(n);
        }
    }

    ~InputLines() { credentials::wipe_memory(buffer_.data(), buffer_.size()); }

  private:
    // The line's `size` bytes and `skip` more (its feed) taken and wiped.
    void take(std::string& line, std::size_t size, std::size_t skip) {
        line.assign(buffer_.data() + start_, size);
        credentials::wipe_memory(buffer_.data() + start_, size + skip);
        start_ += size + skip;
    }

    std::string buffer_ = std::string(std::size_t{64} << 10, '\0');
    std::size_t start_ = 0;  // the first byte not yet handed over
    std::size_t end_ = 0;    // past the last byte read
};

// The id of a line the reader refused for its depth, when the line is an
// object with "id" among its own members, so that the failure can still be
// matched to its call. The line is walked telling only strings and brackets
// apart (the reader stopped at the deep part, wherever "id" stands); the
// value found counts only when it reads as JSON by itself.
std::optional<std::string> top_level_id(std::string_view line) {
    constexpr auto npos = std::string_view::npos;
    // Past the closing quote of the string opening at `at`, or npos.
    auto string_end = [&](std::size_t at) {
        for (std::size_t i = at + 1; i < line.size(); ++i) {
            if (line[i] == '\\')
                ++i;
            else if (line[i] == '"')
                return i + 1;
        }
        return npos;
    };
    constexpr std::string_view space = " \t\r\n";
    const std::size_t first = line.find_first_not_of(space);
    if (first == npos || line[first] != '{')
        return std::nullopt;
    int depth = 0;
    bool key_next = false;
    for (std::size_t i = first; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            const std::size_t end = string_end(i);
            if (end == npos)
                return std::nullopt;
            const bool is_id = depth == 1 && key_next && line.substr(i, end - i) == "\"id\"";
            key_next = false;
            i = end - 1;
            if (!is_id)
                continue;
            const std::size_t colon = line.find_first_not_of(space, end);
            if (colon == npos || line[colon] != ':')
                return std::nullopt;
            // The value runs to the comma or brace that ends the member.
            std::size_t stop = colon + 1;
            for (int inner = 0; stop < line.size(); ++stop) {
                const char d = line[stop];
                if (d == '"') {
                    const std::size_t after = string_end(stop);
                    if (after == npos)
                        return std::nullopt;
                    stop = after - 1;
                } else if (d == '[' || d == '{') {
                    ++inner;
                } else if (d == ']' || d == '}') {
                    if (inner-- == 0)
                        break;
                } else if (d == ',' && inner == 0) {
                    break;
                }
            }
            auto value = json::parse(line.substr(colon + 1, stop - colon - 1));
            if (!value)
                return std::nullopt;
            return json::to_text(*value);
        }
        if (c == '{' || c == '[') {
            ++depth;
            key_next = depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            key_next = true;
        }
    }
    return std::nullopt;
}

class Runner {
  public:
    explicit Runner(Output& out) : out_(out) {
        host_.set_shortcut_identity(shortcut_keys);
        // The loop's lines are gathered and handed to the writer once per
        // burst of deliveries: a stream of many small events costs the
        // writer's lock a few times rather than once an event.
        host_.set_page_observer([this](const host::PageMessage& m) { observe(m); },
                                [this] { hand_over_gathered(); });
        // Chat events go straight to the output, a network read's worth at a
        // time; their request's reply still comes through the host, behind them.
        host_.state().manage<commands::ChatEventRoute>(std::make_shared<ChatEventLineRoute>(out_));
    }

    ~Runner() {
        // The tasks and the selection monitor answer and act through the host.
        commands::wait_for_command_tasks(host_);
        shell::stop_selection_monitor(host_);
    }

    std::expected<void, std::string> start(shell::SetupOptions options) {
        std::expected<void, shell::SetupError> set_up;
        host_.run_on_loop([&] { set_up = shell::setup_app(host_, options); });
        if (!set_up)
            return std::unexpected(set_up.error().message);
        return {};
    }

    // Serves one input line; false once the program has been asked to end.
    bool serve(std::string& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            return true;
        auto parsed = json::parse(line);
        const bool too_deep =
            !parsed && parsed.error().message.starts_with("recursion limit exceeded");
        const std::optional<std::string> deep_id = too_deep ? top_level_id(line) : std::nullopt;
        credentials::wipe_string(line);  // a credential may travel in it
        if (too_deep) {
            complain("the line is nested too deeply (at most " + std::to_string(json::max_depth) +
                         " arrays and objects)",
                     deep_id);
            return true;
        }
        if (!parsed || !parsed->is_object()) {
            complain("each line must be a JSON object", std::nullopt);
            return true;
        }
        std::optional<std::string> id;
        if (const json::Value* v = parsed->find("id"))
            id = json::to_text(*v);
        const json::Value* cmd = parsed->find("cmd");
        if (!cmd || !cmd->is_string()) {
            complain("\"cmd\" must be a command name", id);
            return true;
        }
        json::Value args = json::Value::object();
        if (json::Value* given = find_member(*parsed, "args"))
            args = std::move(*given);
        const std::string name = cmd->as_string();
        if (answer_here(name, args, id))
            return true;

        // Started from the loop, so the reply (which the loop delivers later)
        // always finds its id recorded.
        auto started = std::make_shared<std::promise<std::shared_future<host::CallResult>>>();
        auto handle = started->get_future();
        {
            std::lock_guard lock(mutex_);
            ++unanswered_;
        }
        host_.post([this, name, args = std::move(args), id, started]() mutable {
            host::PendingCall call = host_.start_call(name, std::move(args));
            std::shared_future<host::CallResult> result = call.result.share();
            {
                std::lock_guard lock(mutex_);
                ids_[call.id] = id;
                pending_.emplace(call.id, result);
            }
            started->set_value(result);
        });
        if (name == "exit_application" || name == "restart_application") {
            handle.get().wait();
            return !host_.exit_code() && host_.restart_requests() == 0;
        }
        return true;
    }

    // Every call answered, every task ended, every line written.
    void finish() {
        host_.wait_idle();
        std::vector<std::shared_future<host::CallResult>> pending;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [call_id, result] : pending_)
                pending.push_back(result);
        }
        for (auto& f : pending)
            f.wait();
        commands::wait_for_command_tasks(host_);
        host_.wait_idle();
    }

    int exit_code() const { return host_.exit_code().value_or(0); }

  private:
    static json::Value* find_member(json::Value& object, std::string_view key) {
        for (json::Member& m : object.as_object()) {
            if (m.key == key)
                return &m.value;
        }
        return nullptr;
    }

    // A call of a command that only reads a store (list_history), read
    // while every call before it has been answered, is served here on the
    // reading thread: its reply follows theirs as it would through the loop,
    // and nothing waits for the loop to wake and hand it over. Anything else,
    // or any call while another is unanswered, goes through the loop.
    bool answer_here(const std::string& name, json::Value& args,
                     const std::optional<std::string>& id) {
        if (!commands::serves_off_loop(name))
            return false;
        {
            std::lock_guard lock(mutex_);
            if (unanswered_ != 0)
                return false;
        }
        args.canonicalize();  // as the host hands arguments to a command
        bool ok = false;
        std::string text;
        commands::dispatch_off_loop(
            host_, host::CommandCall{name, std::move(args), std::string(host::chat_label),
                                     host::Reply([&](bool answer_ok, std::string answer) {
                                         ok = answer_ok;
                                         text = std::move(answer);
                                     })});
        answer_line(ok, text, id);
        return true;
    }

    // A reply's line handed to the output at once, from the reply itself.
    void answer_line(bool ok, std::string_view value, const std::optional<std::string>& id) {
        const std::string_view head = ok ? "{\"ok\":" : "{\"err\":";
        if (id)
            out_.line({head, value, ",\"id\":", *id, "}"});
        else
            out_.line({head, value, "}"});
    }

    // On the loop: the lines gathered go to the output, and the replies
    // among them count as answered.
    void hand_over_gathered() {
        out_.lines(gathered_);
        if (gathered_replies_ != 0) {
            std::lock_guard lock(mutex_);
            unanswered_ -= gathered_replies_;
            gathered_replies_ = 0;
        }
    }

    // A line that is no call is answered at once, as it is read.
    void complain(std::string_view problem, const std::optional<std::string>& id) {
        std::string text;
        append_answer_line(text, false,
                           host::json_string("velnara-commands: " + std::string(problem)), id);
        out_.lines(text);
    }

    // On the loop: the message's line joins those gathered since the last burst.
    void observe(const host::PageMessage& m) {
        if (m.kind == host::PageMessage::Kind::Event) {
            if (m.name != event_name_) {
                event_name_ = m.name;
                event_name_json_ = host::json_string(m.name);
            }
            Output::append_line(gathered_,
                                {"{\"event\":", event_name_json_, ",\"payload\":", m.payload, "}"});
            return;
        }
        std::optional<std::string> id;
        bool counted = false;  // a call of serve's, counted in unanswered_
        {
            std::lock_guard lock(mutex_);
            auto it = ids_.find(m.call_id);
            if (it != ids_.end()) {
                id = it->second;
                ids_.erase(it);
            }
            // Its line is written below: nothing is left to wait for.
            counted = pending_.erase(m.call_id) != 0;
        }
        if (!gathered_.empty()) {
            append_answer_line(gathered_, m.ok, m.payload, id);
            gathered_replies_ += counted ? 1 : 0;
            return;
        }
        // Alone (the usual case): handed over now.
        answer_line(m.ok, m.payload, id);
        if (counted) {
            std::lock_guard lock(mutex_);
            --unanswered_;
        }
    }

    Output& out_;
    std::mutex mutex_;  // guards ids_, pending_ and unanswered_
    // Both by call id, for the calls not answered yet.
    std::map<std::uint64_t, std::optional<std::string>> ids_;
    std::map<std::uint64_t, std::shared_future<host::CallResult>> pending_;
    // Calls handed to the loop whose reply line has not reached the output.
    std::size_t unanswered_ = 0;
    // The loop's own: replies among the lines gathered.
    std::size_t gathered_replies_ = 0;
    // The loop's own: lines not yet handed to the writer, and the last
    // event name with its JSON text.
    std::string gathered_;
    std::string event_name_;
    std::string event_name_json_;
    // Last: torn down first, after the destructor has stopped what uses it.
    // What it delivers goes to standard output only.
    host::HeadlessHost host_{host::PageLog::Dropped};
};

int run() {
    auto desktop = load_desktop();
    if (!desktop) {
        std::fprintf(stderr, "velnara-commands: %s\n", desktop.error().c_str());
        return usage_exit_code;
    }
    auto credentials = credential_backend();
    if (!credentials) {
        std::fprintf(stderr, "velnara-commands: %s\n", credentials.error().c_str());
        return usage_exit_code;
    }

    Output out;
    Runner runner(out);
    shell::SetupOptions options;
    options.make_credentials = *credentials;
    options.desktop = (*desktop)->desktop();
    if (environment("VELNARA_DESKTOP").value_or("") == "x11") {
        auto real = desktop::x11::make_x11_desktop();
        if (!real) {
            std::fprintf(stderr, "velnara-commands: %s\n", real.error().message.c_str());
            return usage_exit_code;
        }
        options.desktop = std::move(*real);
    }
    if (auto started = runner.start(std::move(options)); !started) {
        std::fprintf(stderr, "velnara-commands: start-up failed: %s\n", started.error().c_str());
        return startup_exit_code;
    }

    InputLines input;
    std::string line;
    while (input.next(line)) {
        if (!runner.serve(line))
            break;
    }
    runner.finish();
    return runner.exit_code();
}

}  // namespace
}  // namespace velnara::runner

int main() {
    return velnara::runner::run();
}
