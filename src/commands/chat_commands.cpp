/*
 * Runs a chat turn against a saved model profile and asks an endpoint for its model ids. Both
 * paths check their input first, then settle which secret applies, then hand it to the AI client
 * and turn a failure into a CommandError. A chat trusts the saved profile for its endpoint and
 * mode, while discovery works from the values in the request and may borrow a stored secret after
 * the endpoints are compared. Settings, credentials and the AI client are shared through AppState;
 * the secret lives in a local buffer for the length of the call.
 */
#include "commands/chat_commands.hpp"

#include "services/ai/chat_request.hpp"
#include "services/ai/chat_stream.hpp"
#include "services/ai/model_list.hpp"
#include "services/credentials/credential_store.hpp"
#include "text/text_rules.hpp"

namespace velnara::commands {

namespace {

// The check discovery makes before anything is read: names that are blank,
// values that would break the header line, and the credential headers.
bool acceptable_discovery_headers(const domain::HeaderMap& headers) {
    // An empty map passes. One bad entry refuses the whole map, so nothing is sent with part of
    // the headers dropped.
    for (const auto& [name, value] : headers) {
        if (text::is_blank(name))
            return false;
        // A value such as "a\r\nX: b" would otherwise end its own line and start a second header.
        if (value.find_first_of("\r\n") != std::string::npos)
            return false;
        if (domain::is_credential_header(name))
            return false;
    }
    return true;
}

// A stored secret goes only to the endpoint it was stored for: the profile
// saved under the request's id must have the same normalised endpoint. An
// edited endpoint, an unsaved profile or unreadable settings leave the
// request without a stored secret.
bool stored_secret_belongs_to(const domain::DiscoverModelsRequest& request, AppState& state) {
    // The endpoint is copied out because the settings it comes from end with the inner block, and
    // so does the hold. The comparison and the later read of the credential store then run without
    // the settings lock.
    std::optional<std::string> stored_endpoint;
    {
        auto hold = state.settings.hold();
        auto settings = state.settings.load(hold);
        if (!settings)
            return false;
        for (const domain::ModelProfile& p : settings->models) {
            if (p.id == request.model_profile_id) {
                stored_endpoint = p.endpoint.text();
                break;  // the first, as send_chat chooses it
            }
        }
    }
    // With no saved profile of that id the optional is still empty, which counts as no match.
    return stored_endpoint && *stored_endpoint == request.endpoint.text();
}

}  // namespace

std::expected<domain::ChatResult, CommandError> send_chat(domain::SendChatRequest request,
                                                          std::shared_ptr<ai::ChatEventSink> sink,
                                                          AppState& state) {
    ai::AiClient& ai = *state.ai;
    if (request.messages.empty())
        return std::unexpected(CommandError::empty_chat_request());

    auto settings = or_command_error(state.settings.read());
    if (!settings)
        return std::unexpected(std::move(settings.error()));

    // Points into settings->models, so settings must stay alive and its list unchanged until the
    // profile is copied into the chat request below.
    const domain::ModelProfile* profile = nullptr;
    for (const domain::ModelProfile& p : settings->models) {
        if (p.id == request.model_profile_id) {
            profile = &p;
            break;
        }
    }
    if (profile == nullptr)
        return std::unexpected(CommandError::model_not_found());
    if (!domain::usable_model_profile(*profile))
        return std::unexpected(CommandError::invalid_model());

    // Stays empty for a profile in another mode, and the credential store is then not asked at
    // all.
    std::optional<credentials::SecretBuffer> secret;
    if (profile->auth_mode == domain::AuthMode::BearerCredential) {
        auto stored = state.credentials->get_secret(credentials::model_credential_key(profile->id));
        if (!stored)
            return std::unexpected(credential_update_error());
        secret = std::move(*stored);  // no secret stored: the task reports MissingCredential
    }

    ai::ChatRequest chat{
        .request_id = request.request_id,
        .session_id = request.session_id,
        .profile = *profile,
        .messages = std::move(request.messages),
        .stream = request.stream,
    };
    // run() does the work on the calling thread and returns its result, so this call lasts as long
    // as the chat does. The secret and the sink are moved in and must not be used here afterwards.
    auto result =
        ai::start_chat_stream(ai, std::move(chat), std::move(secret), std::move(sink)).run();
    if (!result)
        return std::unexpected(to_command_error(result.error()));
    return std::move(*result);
}

std::expected<std::vector<std::string>, CommandError> discover_models(
    domain::DiscoverModelsRequest request, AppState& state) {
    ai::AiClient& ai = *state.ai;
    if (!acceptable_discovery_headers(request.custom_headers)) {
        // This return comes before the credential is moved into a buffer, so the typed text is
        // wiped here.
        if (request.credential)
            credentials::wipe_string(*request.credential);
        return std::unexpected(CommandError::invalid_custom_headers());
    }

    std::optional<credentials::SecretBuffer> secret;
    if (request.credential)
        secret = credentials::trim_request_credential(*request.credential);
    // Mode None drops even a secret that came with the request. Otherwise a typed secret wins, and
    // the stored one is looked up when there is none and the endpoints match.
    if (request.auth_mode == domain::AuthMode::None) {
        secret.reset();
    } else if (!secret && stored_secret_belongs_to(request, state)) {
        auto stored = state.credentials->get_secret(
            credentials::model_credential_key(request.model_profile_id));
        if (!stored)
            return std::unexpected(credential_update_error());
        secret = std::move(*stored);
    }

    // A null pointer stands for no secret, which is not an error here: build_request_headers
    // decides whether the mode can do without one.
    auto headers = ai::build_request_headers(request.auth_mode, request.custom_headers,
                                             secret ? &*secret : nullptr);
    if (!headers)
        return std::unexpected(to_command_error(headers.error()));
    auto ids = ai::fetch_models(ai.http(), endpoint::models_url(request.endpoint).href(),
                                std::move(*headers));
    if (!ids)
        return std::unexpected(to_command_error(ids.error()));
    return std::move(*ids);
}

}  // namespace velnara::commands
