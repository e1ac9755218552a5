#include "services/ai/http_client.hpp"

// libcurl is opened on the first request, not linked: linked, the dynamic
// linker would load it and everything it needs (the TLS libraries, SSH,
// LDAP, Kerberos, ...) at start-up and relocate them all, memory the program
// would hold while idle without ever making a request. Only the types and
// constants come from the header.
#include <curl/curl.h>
#include <dlfcn.h>

#include <optional>

#include "platform/failure_log.hpp"
#include "services/credentials/secret_buffer.hpp"
#include "text/text_rules.hpp"

namespace velnara::ai {

namespace {

// The libcurl functions the client calls, resolved once.
struct CurlApi {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
    CURLMcode (*multi_wakeup)(CURLM*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// The shared library of the ABI the header describes (libcurl 7.16 and later).
constexpr const char* curl_library = "libcurl.so.4";

// Opens the library, resolves its functions and initialises it; nothing when
// that fails, which is then written to standard error.
std::optional<CurlApi> load_curl() {
    void* library = ::dlopen(curl_library, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        platform::report_failure("loading the HTTP library",
                                 "libcurl.so.4 could not be loaded (is libcurl4 installed?)");
        return std::nullopt;
    }
    CurlApi api{};
    bool complete = true;
    auto resolve = [&]<typename F>(F*& into, const char* name) {
        void* symbol = ::dlsym(library, name);
        complete = complete && symbol != nullptr;
        into = reinterpret_cast<F*>(symbol);
    };
    resolve(api.global_init, "curl_global_init");
    resolve(api.easy_init, "curl_easy_init");
    resolve(api.easy_cleanup, "curl_easy_cleanup");
    resolve(api.easy_setopt, "curl_easy_setopt");
    resolve(api.easy_getinfo, "curl_easy_getinfo");
    resolve(api.multi_init, "curl_multi_init");
    resolve(api.multi_cleanup, "curl_multi_cleanup");
    resolve(api.multi_add_handle, "curl_multi_add_handle");
    resolve(api.multi_remove_handle, "curl_multi_remove_handle");
    resolve(api.multi_perform, "curl_multi_perform");
    resolve(api.multi_info_read, "curl_multi_info_read");
    resolve(api.multi_poll, "curl_multi_poll");
    resolve(api.multi_wakeup, "curl_multi_wakeup");
    resolve(api.slist_append, "curl_slist_append");
    resolve(api.slist_free_all, "curl_slist_free_all");
    if (!complete) {
        platform::report_failure("loading the HTTP library",
                                 "libcurl.so.4 lacks a needed function (the program needs "
                                 "libcurl " VELNARA_LIBCURL_MINIMUM " or later)");
        return std::nullopt;
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        platform::report_failure("loading the HTTP library", "libcurl could not initialise");
        return std::nullopt;
    }
    return api;  // the library stays loaded
}

// The library, loaded by the first call from any thread (the others wait for
// it); null when it cannot be used.
const CurlApi* curl_api() {
    static const std::optional<CurlApi> api = load_curl();
    return api ? &*api : nullptr;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Wakes the transfer's wait when its request is cancelled.
struct Waker {
    const CurlApi* api;
    CURLM* multi;
    void operator()() const noexcept { api->multi_wakeup(multi); }
};

// The header lines handed to libcurl hold the authorization too: they are
// wiped before they are freed.
void free_header_list(const CurlApi& api, curl_slist* list) {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
        if (item->data != nullptr)
            credentials::wipe_memory(item->data, std::char_traits<char>::length(item->data));
    }
    api.slist_free_all(list);
}

}  // namespace

std::expected<HttpClient, AiError> HttpClient::create(HttpClientOptions options) {
    // The library itself is loaded by the first request.
    if (options.total_timeout.count() < 0) {
        return std::unexpected(make_error(AiErrorKind::InvalidConfiguration));
    }
    return HttpClient(options);
}

HeaderValue::HeaderValue(std::string value, bool sensitive)
    : value_(std::move(value)), sensitive_(sensitive) {
    // A short string moves by copying its bytes; the argument keeps them.
    if (sensitive_)
        credentials::wipe_string(value);
}

HeaderValue::HeaderValue(HeaderValue&& other) noexcept
    : value_(std::move(other.value_)), sensitive_(other.sensitive_) {
    if (other.sensitive_)
        credentials::wipe_string(other.value_);
}

HeaderValue& HeaderValue::operator=(HeaderValue&& other) noexcept {
    if (this != &other) {
        if (sensitive_)
            credentials::wipe_string(value_);
        value_ = std::move(other.value_);
        sensitive_ = other.sensitive_;
        if (other.sensitive_)
            credentials::wipe_string(other.value_);
    }
    return *this;
}

HeaderValue::~HeaderValue() {
    if (sensitive_)
        credentials::wipe_string(value_);
}

struct Transfer::Curl {
    explicit Curl(const CurlApi& loaded) : api(loaded) {}
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;

    const CurlApi& api;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::optional<std::stop_callback<Waker>> waker;

    ~Curl() {
        waker.reset();  // no wake-up may reach the multi handle once it is gone
        if (multi != nullptr && easy != nullptr)
            api.multi_remove_handle(multi, easy);
        if (easy != nullptr)
            api.easy_cleanup(easy);
        if (multi != nullptr)
            api.multi_cleanup(multi);
        free_header_list(api, headers);
    }
};

std::expected<std::unique_ptr<Transfer>, int> Transfer::open(const HttpClient& client,
                                                             const HttpRequest& request,
                                                             std::stop_token cancel) {
    if (!request.url)
        return std::unexpected(static_cast<int>(CURLE_URL_MALFORMAT));
    const CurlApi* api = curl_api();
    if (api == nullptr)
        return std::unexpected(static_cast<int>(CURLE_FAILED_INIT));
    std::unique_ptr<Transfer> t(new Transfer());
    t->cancel_ = std::move(cancel);
    t->curl_ = std::make_unique<Curl>(*api);
    Curl& c = *t->curl_;
    c.easy = api->easy_init();
    c.multi = api->multi_init();
    if (c.easy == nullptr || c.multi == nullptr)
        return std::unexpected(static_cast<int>(CURLE_OUT_OF_MEMORY));

    for (const auto& [name, value] : request.headers) {
        // libcurl drops a header given as "name:" with nothing after it; "name;"
        // sends it with an empty value.
        std::string line =
            value.value().empty() ? name + ";" : name + ": " + std::string(value.value());
        curl_slist* next = api->slist_append(c.headers, line.c_str());
        credentials::wipe_string(line);
        if (next == nullptr)
            return std::unexpected(static_cast<int>(CURLE_OUT_OF_MEMORY));
        c.headers = next;
    }
    // Large bodies would otherwise wait for a 100-continue first.
    if (curl_slist* next = api->slist_append(c.headers, "Expect:"))
        c.headers = next;

    CURL* e = c.easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK)
            rc = api->easy_setopt(e, option, value);
    };
    set(CURLOPT_URL, request.url->c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NOPROGRESS, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(client.options().total_timeout.count()));
    set(CURLOPT_HTTPHEADER, c.headers);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
    if (request.method == "POST") {
        c.body = request.body;
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, c.body.data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (rc != CURLE_OK)
        return std::unexpected(static_cast<int>(rc));
    if (api->multi_add_handle(c.multi, e) != CURLM_OK)
        return std::unexpected(static_cast<int>(CURLE_FAILED_INIT));
    c.waker.emplace(t->cancel_, Waker{api, c.multi});
    return t;
}

Transfer::~Transfer() = default;

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new reply head begins (an interim 1xx head may come first).
        t->in_final_head_ = true;
        t->head_.content_type.reset();
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        t->curl_->api.easy_getinfo(t->curl_->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
            t->head_.status = static_cast<std::uint16_t>(status);
            t->head_done_ = true;
        }
        t->in_final_head_ = false;
        return n;
    }
    const std::size_t colon = line.find(':');
    if (t->in_final_head_ && colon != std::string_view::npos && !t->head_.content_type &&
        text::ascii_equal_ignoring_case(line.substr(0, colon), "content-type")) {
        t->head_.content_type = std::string(trim_ows(line.substr(colon + 1)));
    }
    return n;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->into_->append(data, size * count);
    return size * count;
}

// One round of work on the transfer; waits for the socket, the time-out or a
// wake-up when that round changed nothing.
WaitResult Transfer::pump() {
    const std::size_t before = into_->size();
    const bool was_head = head_done_;
    const CurlApi& api = curl_->api;
    int running = 0;
    if (api.multi_perform(curl_->multi, &running) != CURLM_OK) {
        done_ = true;
        result_ = CURLE_FAILED_INIT;
    }
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(curl_->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
            done_ = true;
            result_ = msg->data.result;
        }
    }
    if (!done_ && into_->size() == before && head_done_ == was_head) {
        api.multi_poll(curl_->multi, nullptr, 0, 1000, nullptr);
    }
    return {};
}

WaitResult Transfer::wait_head() {
    for (;;) {
        if (cancel_.stop_requested())
            return {WaitResult::Kind::Cancelled, 0};
        if (head_done_)
            return {WaitResult::Kind::Ready, 0};
        if (done_) {
            if (result_ != CURLE_OK)
                return {WaitResult::Kind::Failed, result_};
            long status = 0;
            curl_->api.easy_getinfo(curl_->easy, CURLINFO_RESPONSE_CODE, &status);
            head_.status = static_cast<std::uint16_t>(status);
            head_done_ = true;
            return {WaitResult::Kind::Ready, 0};
        }
        pump();
    }
}

WaitResult Transfer::read_append(platform::ByteString& out) {
    const std::size_t before = out.size();
    out.append(body_);  // what arrived before a read began (with the head)
    body_.clear();
    into_ = &out;
    WaitResult result;
    for (;;) {
        if (cancel_.stop_requested()) {
            result = {WaitResult::Kind::Cancelled, 0};
            break;
        }
        if (out.size() > before) {
            result = {WaitResult::Kind::Ready, 0};
            break;
        }
        if (done_) {
            result = {result_ != CURLE_OK ? WaitResult::Kind::Failed : WaitResult::Kind::End,
                      result_ != CURLE_OK ? result_ : 0};
            break;
        }
        pump();
    }
    into_ = &body_;  // `out` may move before the next call
    return result;
}

}  // namespace velnara::ai
