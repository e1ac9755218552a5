#include "services/ai/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <optional>

#include "services/credentials/secret_buffer.hpp"

namespace velnara::ai {

namespace {

CURLcode global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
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
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
};

// The header lines handed to libcurl hold the authorization too: they are
// wiped before they are freed.
void free_header_list(curl_slist* list) {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
        if (item->data != nullptr)
            credentials::wipe_memory(item->data, std::char_traits<char>::length(item->data));
    }
    curl_slist_free_all(list);
}

}  // namespace

std::expected<HttpClient, AiError> HttpClient::create(HttpClientOptions options) {
    if (global_init() != CURLE_OK || options.total_timeout.count() < 0) {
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
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::optional<std::stop_callback<Waker>> waker;

    ~Curl() {
        waker.reset();  // no wake-up may reach the multi handle once it is gone
        if (multi != nullptr && easy != nullptr)
            curl_multi_remove_handle(multi, easy);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        free_header_list(headers);
    }
};

std::expected<std::unique_ptr<Transfer>, int> Transfer::open(const HttpClient& client,
                                                             const HttpRequest& request,
                                                             std::stop_token cancel) {
    if (!request.url)
        return std::unexpected(static_cast<int>(CURLE_URL_MALFORMAT));
    std::unique_ptr<Transfer> t(new Transfer());
    t->cancel_ = std::move(cancel);
    t->curl_ = std::make_unique<Curl>();
    Curl& c = *t->curl_;
    c.easy = curl_easy_init();
    c.multi = curl_multi_init();
    if (c.easy == nullptr || c.multi == nullptr)
        return std::unexpected(static_cast<int>(CURLE_OUT_OF_MEMORY));

    for (const auto& [name, value] : request.headers) {
        // libcurl drops a header given as "name:" with nothing after it; "name;"
        // sends it with an empty value.
        std::string line =
            value.value().empty() ? name + ";" : name + ": " + std::string(value.value());
        curl_slist* next = curl_slist_append(c.headers, line.c_str());
        credentials::wipe_string(line);
        if (next == nullptr)
            return std::unexpected(static_cast<int>(CURLE_OUT_OF_MEMORY));
        c.headers = next;
    }
    // Large bodies would otherwise wait for a 100-continue first.
    if (curl_slist* next = curl_slist_append(c.headers, "Expect:"))
        c.headers = next;

    CURL* e = c.easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(e, option, value);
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
    if (curl_multi_add_handle(c.multi, e) != CURLM_OK)
        return std::unexpected(static_cast<int>(CURLE_FAILED_INIT));
    c.waker.emplace(t->cancel_, Waker{c.multi});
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
        curl_easy_getinfo(t->curl_->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
            t->head_.status = static_cast<std::uint16_t>(status);
            t->head_done_ = true;
        }
        t->in_final_head_ = false;
        return n;
    }
    const std::size_t colon = line.find(':');
    if (t->in_final_head_ && colon != std::string_view::npos && !t->head_.content_type &&
        iequals(line.substr(0, colon), "content-type")) {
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
    int running = 0;
    if (curl_multi_perform(curl_->multi, &running) != CURLM_OK) {
        done_ = true;
        result_ = CURLE_FAILED_INIT;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(curl_->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
            done_ = true;
            result_ = msg->data.result;
        }
    }
    if (!done_ && into_->size() == before && head_done_ == was_head) {
        curl_multi_poll(curl_->multi, nullptr, 0, 1000, nullptr);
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
            curl_easy_getinfo(curl_->easy, CURLINFO_RESPONSE_CODE, &status);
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
