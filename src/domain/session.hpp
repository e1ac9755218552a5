#pragma once
// A stored conversation and the row that stands for it in the history list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/conversation.hpp"
#include "domain/selection_context.hpp"
#include "json/read.hpp"

namespace velnara::domain {

// A plain value: a copy is a deep copy. No rule ties its members together
// (the chosen variant need not exist, the model profile need not either).
struct Session {
    json::Uuid id;
    std::string title;
    json::Uuid model_profile_id;
    std::vector<ChatMessage> messages;
    std::vector<AssistantVariant> variants;
    std::optional<json::Uuid> selected_variant_id;
    std::optional<SelectionContext> selection_context;
    std::optional<SourceApplication> source_application;
    bool is_private = false;  // never stored
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;  // the history keeps and orders sessions by it
    friend bool operator==(const Session&, const Session&) = default;
};

// Appends the compact object to `w`; the stored payload and the load_session reply.
void serialize_session(const Session& session, json::Writer& w);
std::string serialize_session(const Session& session);

// A stored payload: the whole text is one session, object or array form.
[[nodiscard]] json::Result<Session> parse_session_json(std::string_view text);
// The `session` argument of upsert_session, already parsed: the object form
// and the array form (any other value is refused as "struct Session").
[[nodiscard]] json::Result<Session> visit_session_value(const json::Value& object);
[[nodiscard]] json::Result<Session> visit_session_seq(const json::Value& array);

// One row of the history list.
struct SessionSummary {
    json::Uuid id;
    std::string title;
    std::string preview;
    std::int64_t updated_at_ms = 0;
    std::optional<std::string> source_application;  // the application's name as text
    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

std::string serialize_session_summary(const SessionSummary& summary);
// The list_history reply: a JSON array in list order, "[]" when empty.
std::string serialize_session_summaries(const std::vector<SessionSummary>& summaries);

}  // namespace velnara::domain

namespace velnara::json {

template <>
struct RecordSpec<domain::Session> {
    using R = domain::Session;
    static constexpr std::string_view description = "struct Session";
    static constexpr std::array fields{
        field<&R::id>("id"),
        field<&R::title>("title"),
        field<&R::model_profile_id>("modelProfileId"),
        field<&R::messages>("messages"),
        field<&R::variants>("variants", Presence::Defaulted),
        field<&R::selected_variant_id>("selectedVariantId", Presence::Nullable),
        field<&R::selection_context>("selectionContext", Presence::Nullable),
        field<&R::source_application>("sourceApplication", Presence::Nullable),
        field<&R::is_private>("isPrivate"),
        field<&R::created_at_ms>("createdAtMs"),
        field<&R::updated_at_ms>("updatedAtMs"),
    };
};

template <>
struct RecordSpec<domain::SessionSummary> {
    using R = domain::SessionSummary;
    static constexpr std::string_view description = "struct SessionSummary";
    static constexpr std::array fields{
        field<&R::id>("id"),
        field<&R::title>("title"),
        field<&R::preview>("preview"),
        field<&R::updated_at_ms>("updatedAtMs"),
        field<&R::source_application>("sourceApplication", Presence::Nullable),
    };
};

}  // namespace velnara::json
