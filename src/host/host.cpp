/*
 * Carries events and command replies to the pages through one queue. An accepted event is queued
 * for deliver_impl; a page's call becomes a task that runs the command handler, whose answer is
 * posted as a further task. Since both share the loop's order, an event emitted before an answer
 * arrives before it. The text builders at the end produce refusal messages as plain text, which
 * json_string turns into a JSON value.
 */
#include "host/host.hpp"

#include "json/writer.hpp"

namespace velnara::host {

Reply::Reply(Deliver deliver) : shared_(std::make_shared<Shared>()) {
    shared_->deliver = std::move(deliver);
}

// A default-made Reply has no shared state, so answering it does nothing. Resolve and reject share
// one once_flag, so whichever comes first on any copy wins.
void Reply::resolve(std::string json_text) const {
    if (!shared_)
        return;
    std::call_once(shared_->once, [&] {
        // Set before delivery, so answered() can be true while the reply is still waiting in the
        // loop's queue.
        shared_->done = true;
        shared_->deliver(true, std::move(json_text));
    });
}

void Reply::reject(std::string json_text) const {
    if (!shared_)
        return;
    std::call_once(shared_->once, [&] {
        shared_->done = true;
        shared_->deliver(false, std::move(json_text));
    });
}

bool Reply::answered() const {
    return shared_ && shared_->done;
}

std::string piece_payload(TextPiece piece) {
    std::string out;
    // The 3 covers two quotes and the brace: a 15-byte head `{"id":1,"text":` with `hi` gives 20
    // bytes. Escapes may make it grow further.
    out.reserve(piece.head.size() + piece.text.size() + 3);
    out.append(piece.head);
    json::append_escaped(out, piece.text);
    out.push_back('}');
    return out;
}

HostResult<void> Host::emit(std::string_view event, std::string payload_json) {
    // A refusal goes straight back to the caller and nothing is queued.
    if (auto accepted = emit_impl(event); !accepted)
        return accepted;
    queue_event_impl(event, std::move(payload_json), EventJoin::Never);
    return {};
}

HostResult<void> Host::emit_piece(std::string_view event, TextPiece piece) {
    if (auto accepted = emit_impl(event); !accepted)
        return accepted;
    queue_piece_impl(event, piece);
    return {};
}

void Host::queue_piece_impl(std::string_view event, TextPiece piece) {
    queue_event_impl(event, piece_payload(piece), EventJoin::TextPieces);
}

void Host::queue_event_impl(std::string_view event, std::string payload_json, EventJoin join) {
    // The task owns copies of the name and payload, because the caller's view may be gone when the
    // loop runs it.
    post_impl([this, message = PageMessage{PageMessage::Kind::Event, std::string(event),
                                           std::move(payload_json), true, 0, join}] {
        deliver_impl(message);
    });
}

void Host::set_command_handler(CommandHandler handler) {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
}

void Host::serve_call(std::uint64_t call_id, std::string name,
                      std::variant<json::Value, BytesPayload> arguments, std::string window_label,
                      std::function<void(const PageMessage&)> answered) {
    // Copies `name`, since the task posted below moves it away. It also holds `this`, so the host
    // must outlive any Reply that may still be answered.
    Reply reply([this, name, call_id, answered = std::move(answered)](bool ok, std::string text) {
        // Through the loop's queue, behind the events emitted before the answer.
        post_impl(
            [this, answered,
             message = PageMessage{PageMessage::Kind::Reply, name, std::move(text), ok, call_id}] {
                deliver_impl(message);
                if (answered)
                    answered(message);
            });
    });
    post_impl([this, name = std::move(name), arguments = std::move(arguments),
               label = std::move(window_label), reply = std::move(reply)]() mutable {
        CommandHandler handler;
        {
            // The handler is copied out and run without the lock, so it can itself call
            // set_command_handler without deadlocking.
            std::lock_guard lock(handler_mutex_);
            handler = handler_;
        }
        // The arguments move into the call: an argument object may hold a
        // secret, and no copy of it may stay behind in this task.
        const bool handled =
            handler && handler(CommandCall{name, std::move(arguments), label, reply});
        // Also reached when no handler is set. If a handler answered and still returned false,
        // this reject is ignored, as the first answer stands.
        if (!handled)
            reply.reject(json_string(command_not_found_text(name)));
    });
}

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

std::string not_managed_text(std::string_view key, std::string_view command) {
    return "state not managed for field `" + std::string(key) + "` on command `" +
           std::string(command) + "`. You must call `.manage()` before using this command";
}

// Takes the key before the command, unlike missing_key_text; both are string views, so a swap
// would compile unnoticed.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

std::string json_string(std::string_view text) {
    std::string out;
    json::append_escaped(out, text);
    return out;
}

}  // namespace velnara::host
