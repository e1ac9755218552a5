#pragma once
// Model profiles (one configured chat endpoint each) and the small records of
// the model commands: the credential request, the discovery request and the
// credential status reply. Readers check form and types; the content rules
// (non-blank name and model, temperature range, object extra body, forbidden
// header names) are below, for the settings store, the request builder and
// the commands alike.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/endpoint.hpp"
#include "json/read.hpp"

namespace velnara::domain {

using ChatEndpoint = endpoint::ChatEndpoint;

// Header name to value, one value per name, kept in ascending byte order of names.
using HeaderMap = std::map<std::string, std::string>;

enum class AuthMode { BearerCredential, None };

struct ModelProfile {
    json::Uuid id;
    std::string name;
    ChatEndpoint endpoint;
    std::string model;
    std::optional<double> temperature;
    std::optional<std::uint32_t> max_tokens;
    HeaderMap custom_headers;
    json::Value extra_body = json::Value::object();  // merged into every request body
    AuthMode auth_mode = AuthMode::BearerCredential;
    // Both derived by the settings store on every read and write.
    std::optional<std::string> credential_id;
    bool has_credential = false;
    friend bool operator==(const ModelProfile&, const ModelProfile&) = default;
};

// Header names that would carry a credential: credentials go only through
// authMode. `name` in any case.
bool is_credential_header(std::string_view name);

// A profile a chat can be sent with: name and model not blank, temperature
// (when set) finite in [0, 2], extra body an object.
bool usable_model_profile(const ModelProfile& profile);

// A profile the settings file may hold: usable, and no custom header names a
// credential.
bool valid_stored_profile(const ModelProfile& profile);

// The argument `request` of set_model_credential. The secret is plain text
// here; the command that consumes it wipes its own copy.
struct SetCredentialRequest {
    json::Uuid model_profile_id;
    std::string secret;
    friend bool operator==(const SetCredentialRequest&, const SetCredentialRequest&) = default;
};

// The argument `request` of discover_models: the profile as the form holds it,
// possibly before it is saved, with a credential typed but not yet stored.
struct DiscoverModelsRequest {
    json::Uuid model_profile_id;
    ChatEndpoint endpoint;
    AuthMode auth_mode = AuthMode::BearerCredential;
    HeaderMap custom_headers;
    std::optional<std::string> credential;
    friend bool operator==(const DiscoverModelsRequest&, const DiscoverModelsRequest&) = default;
};

// The reply of set_model_credential (configured) and delete_model_credential (not).
struct CredentialStatus {
    json::Uuid model_profile_id;
    bool configured = false;
    friend bool operator==(const CredentialStatus&, const CredentialStatus&) = default;
};

// ---- member codecs ---------------------------------------------------------

// "endpoint": a string read through parse_chat_endpoint; a refusal is a custom
// error whose message is "invalid endpoint: expected an HTTP(S) URL". Written
// as the endpoint's written form, which reads back to the same endpoint.
struct EndpointCodec {
    [[nodiscard]] static json::Result<ChatEndpoint> read(const json::Value& v, json::Ctx& ctx);
    static void write(const ChatEndpoint& endpoint, json::Writer& w);
};

// "customHeaders": an object of string values (null refused); a name given
// twice keeps the later value; written with names in ascending byte order.
struct HeaderMapCodec {
    [[nodiscard]] static json::Result<HeaderMap> read(const json::Value& v, json::Ctx& ctx);
    static void write(const HeaderMap& headers, json::Writer& w);
};

// "extraBody": any JSON value, null included. Inside it a key given twice
// keeps the later value, and every object is written with its members in
// ascending byte order of keys.
struct ExtraBodyCodec {
    [[nodiscard]] static json::Result<json::Value> read(const json::Value& v, json::Ctx& ctx);
    static void write(const json::Value& body, json::Writer& w);
};

// ---- readers ---------------------------------------------------------------

[[nodiscard]] json::Result<ModelProfile> parse_model_profile_json(std::string_view text);
// A profile from a parsed value: the object form, and the array form (both
// accept either; the two names follow the two shapes callers hold).
[[nodiscard]] json::Result<ModelProfile> visit_model_profile(const json::Value& v);
[[nodiscard]] json::Result<ModelProfile> visit_model_profile_seq(const json::Value& v);
// The `models` list; it fails whole at its first bad profile.
[[nodiscard]] json::Result<std::vector<ModelProfile>> visit_models_json(std::string_view text);
[[nodiscard]] json::Result<std::vector<ModelProfile>> visit_models_value(const json::Value& v);

[[nodiscard]] json::Result<ChatEndpoint> parse_endpoint_field(const json::Value& v);

[[nodiscard]] json::Result<AuthMode> parse_auth_mode_json(std::string_view text);
// An AuthMode from its name; another name is the unknown-variant error.
[[nodiscard]] json::Result<AuthMode> visit_auth_mode(std::string_view name);

[[nodiscard]] json::Result<SetCredentialRequest> visit_set_credential_request(const json::Value& v);
[[nodiscard]] json::Result<SetCredentialRequest> visit_set_credential_request_seq(
    const json::Value& v);
[[nodiscard]] json::Result<DiscoverModelsRequest> visit_discover_models_request(
    const json::Value& v);
[[nodiscard]] json::Result<DiscoverModelsRequest> visit_discover_models_request_seq(
    const json::Value& v);

// ---- writers ---------------------------------------------------------------

// One profile in the writer's layout: compact in replies and lists, pretty
// (at the writer's current indentation) in the settings file.
void serialize_model_profile(const ModelProfile& profile, json::Writer& w);
void serialize_model_profile_pretty(const ModelProfile& profile, json::Writer& w);
// The reply of list_models: every profile, compact, in the given order.
std::string serialize_model_list(const std::vector<ModelProfile>& profiles);
// The whole reply of the credential commands, compact.
std::string serialize_credential_status(const CredentialStatus& status);

}  // namespace velnara::domain

namespace velnara::json {

template <>
struct EnumSpec<domain::AuthMode> {
    static constexpr std::array<std::string_view, 2> names{"bearerCredential", "none"};
};

template <>
struct RecordSpec<domain::ModelProfile> {
    using R = domain::ModelProfile;
    static constexpr std::string_view description = "struct ModelProfile";
    static constexpr std::array fields{
        field<&R::id>("id"),
        field<&R::name>("name"),
        field<&R::endpoint, domain::EndpointCodec>("endpoint"),
        field<&R::model>("model"),
        field<&R::temperature>("temperature", Presence::Nullable),
        field<&R::max_tokens>("maxTokens", Presence::Nullable),
        field<&R::custom_headers, domain::HeaderMapCodec>("customHeaders", Presence::Defaulted),
        field<&R::extra_body, domain::ExtraBodyCodec>("extraBody", Presence::Defaulted),
        field<&R::auth_mode>("authMode", Presence::Defaulted),
        field<&R::credential_id>("credentialId", Presence::Nullable),
        field<&R::has_credential>("hasCredential"),
    };
};

template <>
struct RecordSpec<domain::SetCredentialRequest> {
    using R = domain::SetCredentialRequest;
    static constexpr std::string_view description = "struct SetCredentialRequest";
    static constexpr std::array fields{
        field<&R::model_profile_id>("modelProfileId"),
        field<&R::secret>("secret"),
    };
};

template <>
struct RecordSpec<domain::DiscoverModelsRequest> {
    using R = domain::DiscoverModelsRequest;
    static constexpr std::string_view description = "struct DiscoverModelsRequest";
    static constexpr std::array fields{
        field<&R::model_profile_id>("modelProfileId"),
        field<&R::endpoint, domain::EndpointCodec>("endpoint"),
        field<&R::auth_mode>("authMode"),
        field<&R::custom_headers, domain::HeaderMapCodec>("customHeaders", Presence::Defaulted),
        field<&R::credential>("credential", Presence::Nullable),
    };
};

template <>
struct RecordSpec<domain::CredentialStatus> {
    using R = domain::CredentialStatus;
    static constexpr std::string_view description = "struct CredentialStatus";
    static constexpr std::array fields{
        field<&R::model_profile_id>("modelProfileId"),
        field<&R::configured>("configured"),
    };
};

}  // namespace velnara::json
