/*
 * Completes command calls at most once and builds the texts for calls that fail. Copies of a Reply
 * point at one shared record, and resolve and reject go through its single once_flag, so whichever
 * runs first decides the outcome. The text builders return plain strings, which json_string turns
 * into the JSON form that a Reply carries.
 */
#include "framework/host.hpp"

#include "json/writer.hpp"

namespace velnara::framework {

Reply::Reply(Deliver deliver) : shared_(std::make_shared<Shared>()) { shared_->deliver = std::move(deliver); }

void Reply::resolve(std::string json_text) const {
    // A default-constructed Reply has no shared record, so answering it does nothing and
    // answered() stays false.
    if (!shared_) return;
    std::call_once(shared_->once, [&] {
        // Set before delivery, so answered() is already true for code the callback runs.
        shared_->done = true;
        shared_->deliver(true, std::move(json_text));
    });
}

void Reply::reject(std::string json_text) const {
    if (!shared_) return;
    std::call_once(shared_->once, [&] {
        shared_->done = true;
        shared_->deliver(false, std::move(json_text));
    });
}

bool Reply::answered() const { return shared_ && shared_->done; }

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

std::string not_managed_text(std::string_view key, std::string_view command) {
    return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
           "`. You must call `.manage()` before using this command";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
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

}  // namespace velnara::framework
