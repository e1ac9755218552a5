/*
 * Reads, checks and writes model profiles and the records of the model commands. The json
 * templates walk the RecordSpec tables, which send the endpoint, header and extra body members
 * through the three codecs here. Parsing checks only the form: a profile with temperature 9 still
 * reads well, so the content rules have to be run on it afterwards, usable_model_profile before a
 * chat and the stricter valid_stored_profile before storing.
 */
#include "domain/model_profile.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "domain/domain_error.hpp"
#include "text/text_rules.hpp"

namespace velnara::domain {

json::Result<ChatEndpoint> EndpointCodec::read(const json::Value& v, json::Ctx&) {
    if (!v.is_string())
        return std::unexpected(json::invalid_type(json::describe(v), "a string"));
    auto parsed = endpoint::parse_chat_endpoint(v.as_string());
    if (!parsed)
        return std::unexpected(json::Error{to_domain_error(parsed.error()).text(), {}});
    return std::move(*parsed);
}

void EndpointCodec::write(const ChatEndpoint& endpoint, json::Writer& w) {
    w.string(endpoint.written_form());
}

json::Result<HeaderMap> HeaderMapCodec::read(const json::Value& v, json::Ctx& ctx) {
    if (!v.is_object())
        return std::unexpected(json::invalid_type(json::describe(v), "a map"));
    HeaderMap headers;
    for (const json::Member& m : v.as_object()) {
        if (!m.value.is_string()) {
            json::Error e = json::invalid_type(json::describe(m.value), "a string");
            // In text mode the error is placed at the end of the offending value rather than of
            // the whole object. The first bad value ends the read, and no partial map is returned.
            if (ctx.mode == json::Mode::Text)
                e.offset = m.value.end_offset();
            return std::unexpected(std::move(e));
        }
        // Plain insert would keep the first of two equal names. Names compare byte for byte, so
        // "X-Tag" and "x-tag" stay two entries.
        headers.insert_or_assign(m.key, m.value.as_string());
    }
    return headers;
}

void HeaderMapCodec::write(const HeaderMap& headers, json::Writer& w) {
    w.begin_object();
    for (const auto& [name, value] : headers) {
        w.key(name);
        w.string(value);
    }
    w.end_object();
}

json::Result<json::Value> ExtraBodyCodec::read(const json::Value& v, json::Ctx&) {
    // Canonicalizing changes the value in place, so it is done on a copy and the caller's parsed
    // value stays as it was.
    json::Value body = v;
    body.canonicalize();
    return body;
}

void ExtraBodyCodec::write(const json::Value& body, json::Writer& w) {
    // Sorting is asked for again here because extra_body is a public member that can be filled
    // without passing through read.
    w.value(body, /*sort_keys=*/true);
}

bool is_credential_header(std::string_view name) {
    static constexpr std::array<std::string_view, 4> credential_names{
        "api-key", "x-api-key", "x-auth-token", "authorization"};
    // The table is matched against the lowered name, so its entries must be lower case:
    // "X-Api-Key" becomes "x-api-key" and is found.
    const std::string lower = text::ascii_lower(name);
    return std::find(credential_names.begin(), credential_names.end(), lower) !=
           credential_names.end();
}

bool usable_model_profile(const ModelProfile& profile) {
    if (text::is_blank(profile.name) || text::is_blank(profile.model))
        return false;
    // An unset temperature passes, as do 0.0 and 2.0 themselves; 2.1 is refused. NaN makes both
    // range comparisons false, so only isfinite stops it.
    if (profile.temperature) {
        const double t = *profile.temperature;
        if (!std::isfinite(t) || t < 0.0 || t > 2.0)
            return false;
    }
    // ExtraBodyCodec::read lets null, arrays and plain values through; this is where they are
    // turned down.
    return profile.extra_body.is_object();
}

bool valid_stored_profile(const ModelProfile& profile) {
    if (!usable_model_profile(profile))
        return false;
    for (const auto& [name, value] : profile.custom_headers) {
        if (is_credential_header(name))
            return false;
    }
    return true;
}

json::Result<ModelProfile> parse_model_profile_json(std::string_view text) {
    return json::read_text<ModelProfile>(text);
}

json::Result<ModelProfile> visit_model_profile(const json::Value& v) {
    return json::read_value<ModelProfile>(v);
}

json::Result<ModelProfile> visit_model_profile_seq(const json::Value& v) {
    return json::read_value<ModelProfile>(v);
}

json::Result<std::vector<ModelProfile>> visit_models_json(std::string_view text) {
    return json::read_text<std::vector<ModelProfile>>(text);
}

json::Result<std::vector<ModelProfile>> visit_models_value(const json::Value& v) {
    return json::read_value<std::vector<ModelProfile>>(v);
}

json::Result<ChatEndpoint> parse_endpoint_field(const json::Value& v) {
    // Needed only to fill the parameter: EndpointCodec::read ignores its context.
    json::Ctx ctx{json::Mode::Value};
    return EndpointCodec::read(v, ctx);
}

json::Result<AuthMode> parse_auth_mode_json(std::string_view text) {
    return json::read_text<AuthMode>(text);
}

json::Result<AuthMode> visit_auth_mode(std::string_view name) {
    const auto& names = json::EnumSpec<AuthMode>::names;
    // The position in names doubles as the enumerator's value: "none" is found at 1 and becomes
    // AuthMode::None. The names and the enum must therefore keep the same order.
    const int i = json::find_name(names, name);
    if (i < 0)
        return std::unexpected(json::unknown_variant(name, names));
    return static_cast<AuthMode>(i);
}

json::Result<SetCredentialRequest> visit_set_credential_request(const json::Value& v) {
    return json::read_value<SetCredentialRequest>(v);
}

json::Result<SetCredentialRequest> visit_set_credential_request_seq(const json::Value& v) {
    return json::read_value<SetCredentialRequest>(v);
}

json::Result<DiscoverModelsRequest> visit_discover_models_request(const json::Value& v) {
    return json::read_value<DiscoverModelsRequest>(v);
}

json::Result<DiscoverModelsRequest> visit_discover_models_request_seq(const json::Value& v) {
    return json::read_value<DiscoverModelsRequest>(v);
}

void serialize_model_profile(const ModelProfile& profile, json::Writer& w) {
    json::write_to(w, profile);
}

// Makes the same call as serialize_model_profile: the layout belongs to w, so the caller has to
// pass a writer already set to pretty output.
void serialize_model_profile_pretty(const ModelProfile& profile, json::Writer& w) {
    json::write_to(w, profile);
}

std::string serialize_model_list(const std::vector<ModelProfile>& profiles) {
    return json::write(profiles);
}

std::string serialize_credential_status(const CredentialStatus& status) {
    return json::write(status);
}

}  // namespace velnara::domain
