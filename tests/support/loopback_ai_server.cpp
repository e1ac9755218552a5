/*
 * Runs two scriptable servers on the loopback interface and builds the replies they send. A reply
 * is a list of actions: play() feeds them to an httplib sink for LoopbackServer, while RawServer
 * writes them straight to a socket on a thread per connection. Both servers log a request before
 * answering it, so a test can wait for its arrival while the reply is still held back. Pauses and
 * stalls wait on a Gate owned by the server, and each destructor stops that gate before joining
 * threads, since a held reply would otherwise keep the join waiting.
 */
#include "support/loopback_ai_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace velnara::test {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which bytes above 0x7f become where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Waits that end early when the server stops (or, for stalls, when released).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Both flags go from false to true once and are never reset, so a wait that begins after
    // stop() or release() sees the flag too.
    bool stopping = false;
    bool released = false;

    // False when the server is stopping.
    bool pause(std::chrono::milliseconds d) {
        // wait_for returns the predicate's value: true as soon as stopping is set, false once the
        // full time has passed. The negation turns a completed pause into true. Because released
        // is not tested here, release() does not shorten a pause.
        std::unique_lock lock(m);
        return !cv.wait_for(lock, d, [&] { return stopping; });
    }
    // Waits in short steps until stop, release or `gone()`; false when stopping.
    template <class Gone>
    bool stall(Gone gone) {
        std::unique_lock lock(m);
        while (!stopping && !released) {
            // A departing client does not notify the condition variable, so the wait wakes every
            // 20 ms to ask gone(). That call runs with the mutex held and must not use this gate.
            cv.wait_for(lock, 20ms);
            if (gone())
                break;
        }
        // A release and a departed client both give true, so the script goes on. After a departure
        // it is a later write that notices.
        return !stopping;
    }
    void stop() {
        {
            // Setting the flag under the mutex keeps a waiter from testing it, missing the
            // notification and then going to sleep.
            std::lock_guard lock(m);
            stopping = true;
        }
        cv.notify_all();
    }
    void release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

}  // namespace

// ---- helpers ----------------------------------------------------------------

std::string sse_event(std::string_view payload) {
    return "data: " + std::string(payload) + "\n\n";
}

// delta_chunk("content", "Hi") gives {"choices":[{"index":0,"delta":{"content":"Hi"}}]}. It is
// bare JSON and needs sse_event around it before it goes into a stream.
std::string delta_chunk(std::string_view member, std::string_view text) {
    return R"({"choices":[{"index":0,"delta":{)" + json_string(member) + ":" + json_string(text) +
           "}}]}";
}

// Events stay separate writes, so they leave as separate chunks, and a test can insert pauses or
// stalls between them in the returned body.
Reply sse_reply(const std::vector<std::string>& events, bool done) {
    Reply r;
    r.content_type = "text/event-stream";
    for (const std::string& e : events)
        r.body.push_back(Action::write(e));
    if (done)
        r.body.push_back(Action::write("data: [DONE]\n\n"));
    return r;
}

// Turning chunked off with a single write makes answer() send the body whole, with its length.
Reply json_reply(std::string body, int status) {
    Reply r;
    r.status = status;
    r.content_type = "application/json";
    r.chunked = false;
    r.body.push_back(Action::write(std::move(body)));
    return r;
}

std::string completion_body(std::string_view content) {
    return R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           json_string(content) + "}}]}";
}

std::string models_body(const std::vector<std::string>& ids) {
    std::string out = R"({"object":"list","data":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The comma goes before every entry but the first, so an empty list gives "data":[].
        if (i)
            out += ',';
        out += R"({"id":)" + json_string(ids[i]) + R"(,"object":"model"})";
    }
    return out + "]}";
}

// Names were lower-cased when recorded and are compared exactly, so "Content-Type" would find
// nothing. With repeated headers the first one wins; header_count() reveals the repeats.
std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name)
            return value;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view lower_name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; }));
}

// ---- request log ------------------------------------------------------------

struct RequestLog::State {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<RecordedRequest> requests;
};

// State is incomplete in the header, so the member initialiser there calls this function, defined
// where the type is complete. Copies of a RequestLog share one state.
std::shared_ptr<RequestLog::State> RequestLog::make_state() {
    return std::make_shared<State>();
}

// The request is stored before the notification, so a woken wait_for() already counts it.
void RequestLog::add(RecordedRequest r) {
    {
        std::lock_guard lock(state_->m);
        state_->requests.push_back(std::move(r));
    }
    state_->cv.notify_all();
}

// Returns a copy made under the lock, because server threads may append while the caller reads.
std::vector<RecordedRequest> RequestLog::all() const {
    std::lock_guard lock(state_->m);
    return state_->requests;
}

std::size_t RequestLog::size() const {
    std::lock_guard lock(state_->m);
    return state_->requests.size();
}

// The count runs from the server's start, not from this call: after two requests, wait_for(2, ...)
// returns at once and the next one needs n = 3.
bool RequestLog::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

// ---- LoopbackServer -----------------------------------------------------------

using SharedHandler = std::function<std::shared_ptr<const Reply>(const RecordedRequest&)>;

struct LoopbackServer::Impl {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    Gate gate;
    // Guards routes, which a test may change while server threads look them up.
    std::mutex routes_mutex;
    std::map<std::pair<std::string, std::string>, SharedHandler> routes;
};

namespace {

// Plays a scripted body into the sink; false when the script cuts it short
// (a reset, a close) or the client went away.
bool play(const std::vector<Action>& actions, Gate& gate, httplib::DataSink& sink) {
    for (const Action& a : actions) {
        switch (a.kind) {
            case Action::Kind::Write:
                if (!sink.write(a.bytes.data(), a.bytes.size()))
                    return false;
                break;
            case Action::Kind::Pause:
                // False here means the server is stopping, and the rest of the script is dropped.
                if (!gate.pause(a.duration))
                    return false;
                break;
            case Action::Kind::Stall:
                // The sink is asked whether the client can still be written to, which lets a
                // cancelled request end the stall.
                if (!gate.stall([&] { return !sink.is_writable(); }))
                    return false;
                break;
            case Action::Kind::Reset:
            case Action::Kind::Close:
                return false;
        }
    }
    return true;
}

// The reply is shared, not copied: a scripted body may be megabytes long.
void answer(std::shared_ptr<const Reply> shared, httplib::Response& res, Gate& gate) {
    // The reference lives as long as shared. The providers below run after this function has
    // returned, so they capture the pointer itself to keep the body alive.
    const Reply& reply = *shared;
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        res.set_header(name, value);
    if (!reply.chunked) {
        // The length covers the bytes of every write, even those after a Close. A script that is
        // cut therefore sends fewer bytes than it announced.
        std::size_t length = 0;
        bool only_writes = true;
        for (const Action& a : reply.body) {
            length += a.bytes.size();
            only_writes = only_writes && a.kind == Action::Kind::Write;
        }
        if (only_writes) {
            std::string body;
            for (const Action& a : reply.body)
                body += a.bytes;
            res.set_content(body, reply.content_type.c_str());
            return;
        }
        res.set_content_provider(
            length, reply.content_type,
            [shared, &gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The first call plays the whole script. A call at a later offset would mean bytes
                // are still owed, so it fails instead of playing the script again.
                return offset == 0 && play(shared->body, gate, sink);
            });
        return;
    }
    res.set_chunked_content_provider(reply.content_type,
                                     [shared, &gate](std::size_t, httplib::DataSink& sink) {
                                         // No last chunk after a reset or close: the body is cut.
                                         if (!play(shared->body, gate, sink))
                                             return false;
                                         // Sends the final empty chunk and ends httplib's loop,
                                         // which would otherwise call the provider again and
                                         // replay the script.
                                         sink.done();
                                         return true;
                                     });
}

}  // namespace

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
    // The server writes to clients that may have left (a cancelled request);
    // that must fail the write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    // Runs on httplib's worker threads. It captures this, so the destructor has to join the
    // serving thread before the members go away.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        for (const auto& [name, value] : req.headers) {
            // httplib adds these itself; they were not on the wire.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT") {
                continue;
            }
            rec.headers.emplace_back(lower(name), value);
        }
        rec.body = req.body;
        // The handler is copied out under the lock and called after it is released, so a slow
        // handler does not hold up route() or other requests.
        SharedHandler handler;
        {
            std::lock_guard lock(impl_->routes_mutex);
            // Routes match on the path without its query, while the recorded target keeps the
            // query.
            auto it = impl_->routes.find({req.method, req.path});
            if (it != impl_->routes.end())
                handler = it->second;
        }
        log_.add(rec);
        if (!handler) {
            res.status = 404;
            res.set_content(R"({"error":{"message":"no such route"}})", "application/json");
            return;
        }
        answer(handler(rec), res, impl_->gate);
    };
    // Catch-all patterns send GET and POST through the one handler, so a request without a route
    // is still recorded before it gets its 404.
    impl_->server.Get(".*", handle);
    impl_->server.Post(".*", handle);
    impl_->server.set_keep_alive_max_count(1000);
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0)
        throw std::runtime_error("loopback server could not bind");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // stop() does nothing to a server whose loop has not started yet.
    while (!impl_->server.is_running())
        std::this_thread::sleep_for(1ms);
}

// The order matters: stopping the gate frees replies held in a pause or stall, stop() ends the
// accept loop, and the join then waits for the serving thread.
LoopbackServer::~LoopbackServer() {
    impl_->gate.stop();
    impl_->server.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::uint16_t LoopbackServer::port() const {
    return static_cast<std::uint16_t>(impl_->port);
}

std::string LoopbackServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// The reply is stored once and shared by every request to the route. Registering the same method
// and path again replaces the earlier entry.
void LoopbackServer::route(std::string method, std::string path, Reply reply) {
    auto shared = std::make_shared<const Reply>(std::move(reply));
    std::lock_guard lock(impl_->routes_mutex);
    impl_->routes[{std::move(method), std::move(path)}] = [shared](const RecordedRequest&) {
        return shared;
    };
}

// The handler runs for each request, so its replies can depend on the request or on how many came
// before. It may run on several threads at once.
void LoopbackServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->routes_mutex);
    impl_->routes[{std::move(method), std::move(path)}] =
        [handler = std::move(handler)](const RecordedRequest& r) {
            return std::make_shared<const Reply>(handler(r));
        };
}

void LoopbackServer::release_stalls() {
    impl_->gate.release();
}

// ---- RawServer ----------------------------------------------------------------

struct RawServer::Impl {
    int listen_fd = -1;
    // An eventfd that wakes the acceptor out of its poll, which has no timeout.
    int wake_fd = -1;
    int port = 0;
    std::vector<Action> script;
    Gate gate;
    std::thread acceptor;
    std::mutex threads_mutex;
    // Threads stay here after their connection ends and are joined by the destructor.
    std::vector<std::thread> connections;
};

namespace {

// send() may take just part of the bytes, so the loop drops what was sent and goes on.
// MSG_NOSIGNAL turns a write to a departed client into an error instead of SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one request (head and Content-Length body); nullopt when the client left.
std::optional<RecordedRequest> read_request(int fd) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // The head may arrive in several pieces, so reading goes on until its blank line is found.
    // Bytes of the body may come along with it and are kept for later.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest rec;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // The target lies between the first and the last space. In "POST /v1/x HTTP/1.1" these are at
    // 4 and 10, so five characters from 5 give "/v1/x".
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.rfind(' ');
    rec.method = request_line.substr(0, sp1);
    rec.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    // The head was cut before its closing blank line, so a request without headers has no line
    // break left, and the loop below must not start.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        // The last header has no line break after it, for the same reason; it ends where the head
        // ends, and pos then moves past the end and stops the loop.
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            const std::size_t first = value.find_first_not_of(" \t");
            value = first == std::string::npos ? std::string() : value.substr(first);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            rec.headers.emplace_back(lower(line.substr(0, colon)), value);
            if (rec.headers.back().first == "content-length")
                content_length = std::stoul(value);
        }
        pos = end + 2;
    }
    rec.body = data.substr(head_end + 4);
    // Without a Content-Length the expected size is 0 and nothing more is read.
    while (rec.body.size() < content_length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        rec.body.append(buf, static_cast<std::size_t>(n));
    }
    return rec;
}

// The poll has a timeout of zero and does not block. A client that shut down just its sending side
// counts as gone too. MSG_PEEK leaves waiting bytes unread, and a result of 0 means end of stream.
bool peer_gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return true;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

RawServer::RawServer(std::vector<Action> script) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // A destructor does not run for an object whose constructor throws, so the socket is closed
    // here by hand.
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 16) != 0) {
        ::close(impl_->listen_fd);
        throw std::runtime_error("raw server could not bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Binding to port 0 lets the kernel choose, so the number has to be read back from the socket.
    impl_->port = ntohs(addr.sin_port);
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);

    impl_->acceptor = std::thread([this] {
        for (;;) {
            pollfd fds[2] = {{impl_->listen_fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            // Checked before accepting, so a connection still queued at shutdown is not given a
            // new thread. The eventfd is never read and stays readable once written.
            if (fds[1].revents)
                return;
            const int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(impl_->threads_mutex);
            // The new thread owns fd and closes it on every path out. The script is set before the
            // acceptor starts and does not change afterwards, so connections read it without a
            // lock.
            impl_->connections.emplace_back([this, fd] {
                auto rec = read_request(fd);
                if (!rec) {
                    ::close(fd);
                    return;
                }
                log_.add(std::move(*rec));
                for (const Action& a : impl_->script) {
                    switch (a.kind) {
                        case Action::Kind::Write:
                            if (!send_all(fd, a.bytes)) {
                                ::close(fd);
                                return;
                            }
                            break;
                        case Action::Kind::Pause:
                            if (!impl_->gate.pause(a.duration)) {
                                ::close(fd);
                                return;
                            }
                            break;
                        case Action::Kind::Stall:
                            if (!impl_->gate.stall([fd] { return peer_gone(fd); })) {
                                ::close(fd);
                                return;
                            }
                            break;
                        case Action::Kind::Reset: {
                            // Lingering for zero seconds makes close() drop unsent data and send a
                            // TCP reset in place of the normal end of stream.
                            const linger l{1, 0};
                            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                            ::close(fd);
                            return;
                        }
                        case Action::Kind::Close:
                            ::shutdown(fd, SHUT_WR);
                            ::close(fd);
                            return;
                    }
                }
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
            });
        }
    });
}

RawServer::~RawServer() {
    impl_->gate.stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake_fd, &one, sizeof one);
    // With the acceptor joined first, no new connection threads can appear while the list is
    // joined. The descriptors are closed last because the acceptor polls them.
    impl_->acceptor.join();
    {
        std::lock_guard lock(impl_->threads_mutex);
        for (std::thread& t : impl_->connections)
            t.join();
    }
    ::close(impl_->listen_fd);
    ::close(impl_->wake_fd);
}

std::uint16_t RawServer::port() const {
    return static_cast<std::uint16_t>(impl_->port);
}

std::string RawServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// The kernel picks a free port for the bind. The socket never listens, and the number is read
// before closing because it is lost with the socket.
std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace velnara::test
