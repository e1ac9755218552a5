/*
 * Builds sessions and messages with predictable contents: make_session fills a session through
 * text_message, and both take their ids from uuid_n, so equal numbers give equal ids.
 */
#pragma once
// Sessions for the history tests, built in code.

#include <string>

#include "domain/session.hpp"

namespace velnara::test {

// A fixed UUID per number: "00000000-0000-4000-8000-<n as 12 digits>".
inline json::Uuid uuid_n(long n) {
    // Zeros pad the number to 12 digits: 77 becomes "000000000077". It must be non-negative and no
    // longer than that, as the unsigned subtraction would wrap.
    const std::string digits = std::to_string(n);
    return json::Uuid::parse("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') +
                             digits)
        .value();
}

inline domain::ChatMessage text_message(domain::MessageRole role, std::string text,
                                        bool hidden = false) {
    // One counter serves the whole test program, so message ids differ between calls but depend on
    // how many came before.
    static long next = 100000;
    domain::ChatMessage m;
    m.id = uuid_n(++next);
    m.role = role;
    m.content.push_back(domain::TextPart{std::move(text)});
    m.hidden = hidden;
    m.created_at_ms = 1700000000000;
    return m;
}

inline domain::Session make_session(long n, std::int64_t updated_at_ms,
                                    std::string title = "Session") {
    domain::Session s;
    s.id = uuid_n(n);
    s.title = std::move(title);
    s.model_profile_id = uuid_n(999999);
    s.messages.push_back(text_message(domain::MessageRole::User, "question " + std::to_string(n)));
    s.messages.push_back(text_message(domain::MessageRole::Assistant, "answer"));
    s.created_at_ms = updated_at_ms - 1000;
    s.updated_at_ms = updated_at_ms;
    return s;
}

}  // namespace velnara::test
