#include "services/ai/chat_stream.hpp"

#include "endpoint/http_token.hpp"
#include "json/parser.hpp"
#include "services/ai/reply_text.hpp"
#include "services/ai/sse_decoder.hpp"
#include "text/text_rules.hpp"

namespace velnara::ai {

namespace {

using Outcome = std::expected<domain::ChatResult, AiError>;

std::unexpected<AiError> fail(AiErrorKind kind) {
    return std::unexpected(make_error(kind));
}

std::expected<void, AiError> emit(ChatEventSink* sink, const domain::ChatStreamEvent& event) {
    if (sink == nullptr)
        return std::unexpected(make_error(AiErrorKind::EventDelivery));
    return sink->emit(event);
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Opens the transfer and waits for the reply's head: Cancelled when the
// request is cancelled first, Transport when the exchange fails before a head
// arrives. A request that cannot be sent at all (no usable URL, or one the
// HTTP library refuses) fails with `unsendable`, which is where the two
// replies differ: the event stream's reader checks its request before
// anything goes out, so such a request is a fault of the configuration
// (InvalidConfiguration), while the plain reply counts every failure short of
// a head, this one included, as a failure to send (Transport).
std::expected<std::unique_ptr<Transfer>, AiError> open_to_head(const HttpClient& http,
                                                               const HttpRequest& prepared,
                                                               std::stop_token cancel,
                                                               AiErrorKind unsendable) {
    if (!prepared.url)
        return fail(unsendable);
    auto transfer = Transfer::open(http, prepared, std::move(cancel));
    if (!transfer)
        return fail(unsendable);
    const WaitResult head = (*transfer)->wait_head();
    if (head.kind == WaitResult::Kind::Cancelled)
        return fail(AiErrorKind::Cancelled);
    if (head.kind != WaitResult::Kind::Ready)
        return fail(AiErrorKind::Transport);
    return std::move(*transfer);
}

class StreamReader {
  public:
    StreamReader(const ChatRequest& request, ChatEventSink* sink, std::stop_token cancel)
        : request_(request), sink_(sink), cancel_(std::move(cancel)) {}

    Outcome read(const HttpClient& http, HttpRequest& prepared) {
        prepared.headers.insert_or_assign("accept", HeaderValue("text/event-stream"));
        auto transfer = open_to_head(http, prepared, cancel_, AiErrorKind::InvalidConfiguration);
        if (!transfer)
            return std::unexpected(transfer.error());
        Transfer& t = **transfer;
        if (t.head().status != 200)
            return std::unexpected(AiError::http_status(t.head().status));
        if (!t.head().content_type || !is_event_stream(*t.head().content_type)) {
            return fail(AiErrorKind::InvalidResponse);
        }

        // The chunk's JSON check validates its UTF-8; data that is not JSON
        // is checked here.
        SseDecoder decoder(sse_size_limit, SseDataCheck::ByReader);
        for (;;) {
            std::optional<SseItemView> item = decoder.next_view();
            if (!item) {
                if (decoder.closed())
                    return fail(AiErrorKind::InvalidResponse);
                // What this read gave goes on before the wait for the next.
                if (sink_ != nullptr)
                    sink_->flush();
                const WaitResult r = t.read_append(decoder.input());
                switch (r.kind) {
                    case WaitResult::Kind::Ready:
                        continue;
                    case WaitResult::Kind::Cancelled:
                        return fail(AiErrorKind::Cancelled);
                    case WaitResult::Kind::Failed:
                        return fail(AiErrorKind::Transport);
                    case WaitResult::Kind::End:
                        return fail(AiErrorKind::InvalidResponse);
                }
            }
            // Cancellation wins over an event that is ready at the same moment.
            if (cancel_.stop_requested())
                return fail(AiErrorKind::Cancelled);
            // A body that is not UTF-8 or an unusable event id: the reader has
            // closed itself and yields nothing more.
            if (item->kind != SseItem::Kind::Event)
                return fail(AiErrorKind::InvalidResponse);
            if (std::optional<Outcome> end = handle(item->event.data))
                return std::move(*end);
        }
    }

  private:
    // Nothing while the stream goes on; the outcome when this data ends it.
    std::optional<Outcome> handle(std::string_view data) {
        // Only a text holding "[DONE]" can trim to it; most chunks are spared
        // the trim, and a chunk opening an object the search as well.
        if ((data.empty() || data.front() != '{') &&
            data.find("[DONE]") != std::string_view::npos &&
            text::trim_white_space(data) == "[DONE]") {
            return Outcome(domain::ChatResult{request_.request_id, request_.session_id,
                                              std::move(content_), std::move(reasoning_)});
        }
        std::optional<ChunkMembers> chunk = chunks_.read(data);
        if (!chunk) {
            // Not JSON: skipped, unless it is not even UTF-8.
            if (!json::valid_utf8(data))
                return Outcome(fail(AiErrorKind::InvalidResponse));
            return std::nullopt;
        }
        if (chunk->error)
            return Outcome(fail(AiErrorKind::Api));
        // Most members are missing: only those present are read.
        if (!chunk->content.empty() && member_text(chunk->content, delta().text)) {
            if (std::optional<Outcome> failed = send(domain::DeltaKind::Content, content_))
                return failed;
        }
        for (std::string_view reasoning : chunk->reasoning) {
            if (!reasoning.empty() && member_text(reasoning, delta().text))
                return send(domain::DeltaKind::Reasoning, reasoning_);
        }
        return std::nullopt;
    }

    // One delta event, kept for the whole stream: each text is written
    // straight into it.
    domain::ChatDeltaEvent& delta() { return std::get<domain::ChatDeltaEvent>(delta_event_); }

    // Emits the delta's text as `kind`, adding it to `whole` first.
    std::optional<Outcome> send(domain::DeltaKind kind, std::string& whole) {
        domain::ChatDeltaEvent& event = delta();
        // The two texts never pass the bound together, so this cannot wrap.
        if (event.text.size() > max_answer_bytes - content_.size() - reasoning_.size())
            return Outcome(fail(AiErrorKind::InvalidResponse));
        whole += event.text;
        event.kind = kind;
        if (auto sent = emit(sink_, delta_event_); !sent)
            return Outcome(std::unexpected(sent.error()));
        return std::nullopt;
    }

    const ChatRequest& request_;
    ChatEventSink* sink_;
    std::stop_token cancel_;
    std::string content_;
    std::string reasoning_;
    StreamChunkReader chunks_;
    domain::ChatStreamEvent delta_event_{
        domain::ChatDeltaEvent{request_.request_id, request_.session_id, {}, {}}};
};

Outcome read_plain(const HttpClient& http, const ChatRequest& request, const HttpRequest& prepared,
                   std::stop_token cancel) {
    auto transfer = open_to_head(http, prepared, std::move(cancel), AiErrorKind::Transport);
    if (!transfer)
        return std::unexpected(transfer.error());
    Transfer& t = **transfer;
    const std::uint16_t status = t.head().status;
    if (status < 200 || status > 299)
        return std::unexpected(AiError::http_status(status));

    platform::ByteString body;
    // Room for a body at its bound and one more read, backed by memory only
    // as it fills: the text never moves while it grows, so a body that runs
    // past the bound is not held twice.
    body.reserve(max_reply_body_bytes + max_read_bytes);
    for (bool more = true; more;) {
        const WaitResult r = t.read_append(body);
        switch (r.kind) {
            case WaitResult::Kind::Ready:
                if (body.size() > max_reply_body_bytes)
                    return fail(AiErrorKind::InvalidResponse);
                break;
            case WaitResult::Kind::End:
                more = false;
                break;
            case WaitResult::Kind::Cancelled:
                return fail(AiErrorKind::Cancelled);
            case WaitResult::Kind::Failed:
                return fail(AiErrorKind::InvalidResponse);
        }
    }
    json::Result<json::Value> reply = json::parse(body);
    if (!reply)
        return fail(AiErrorKind::InvalidResponse);
    auto texts = parse_chat_completion(*reply);
    if (!texts)
        return std::unexpected(texts.error());
    if (texts->content.size() + texts->reasoning.size() > max_answer_bytes)
        return fail(AiErrorKind::InvalidResponse);
    return domain::ChatResult{request.request_id, request.session_id, std::move(texts->content),
                              std::move(texts->reasoning)};
}

}  // namespace

bool is_event_stream(std::string_view content_type) {
    const std::size_t semicolon = content_type.find(';');
    const std::string_view essence = trim_ows(content_type.substr(0, semicolon));
    const std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos)
        return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!endpoint::is_token(type) || !endpoint::is_token(subtype))
        return false;
    return text::ascii_equal_ignoring_case(type, "text") &&
           text::ascii_equal_ignoring_case(subtype, "event-stream");
}

ChatStream start_chat_stream(AiClient& client, ChatRequest request,
                             std::optional<credentials::SecretBuffer> secret,
                             std::shared_ptr<ChatEventSink> sink) {
    return ChatStream(client, std::move(request), std::move(secret), std::move(sink));
}

std::expected<domain::ChatResult, AiError> ChatStream::run() && {
    // Everything the task owns is released when it returns, the secret wiped.
    const ChatRequest request = std::move(request_);
    std::optional<credentials::SecretBuffer> secret = std::move(secret_);
    std::shared_ptr<ChatEventSink> sink = std::move(sink_);
    ActiveRequests& table = client_->active_requests();

    std::stop_source token;
    if (!table.insert(request.request_id, ActiveRequest{request.session_id, token})) {
        return fail(AiErrorKind::DuplicateRequest);
    }

    Outcome outcome = [&]() -> Outcome {
        auto prepared = build_chat_request(client_->http(), request, secret ? &*secret : nullptr);
        if (!prepared)
            return std::unexpected(prepared.error());
        if (request.stream)
            return StreamReader(request, sink.get(), token.get_token())
                .read(client_->http(), *prepared);
        return read_plain(client_->http(), request, *prepared, token.get_token());
    }();

    table.remove(request.request_id);

    std::expected<void, AiError> sent;
    if (outcome) {
        sent = emit(sink.get(), domain::ChatCompletedEvent{request.request_id, request.session_id,
                                                           outcome->content, outcome->reasoning});
    } else if (outcome.error().kind == AiErrorKind::Cancelled) {
        sent = emit(sink.get(), domain::ChatCancelledEvent{request.request_id, request.session_id});
    } else {
        sent =
            emit(sink.get(), domain::ChatErrorEvent{request.request_id, request.session_id,
                                                    std::string(event_text(outcome.error().kind))});
    }
    if (sink)
        sink->flush();
    if (!sent)
        return std::unexpected(sent.error());
    return outcome;
}

}  // namespace velnara::ai
