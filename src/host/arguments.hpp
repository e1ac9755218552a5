#pragma once
// How the host hands a command its arguments: each declared argument is
// looked up by key in the call's argument object and read by its record
// reader. Every failure is the host's own rejection text, which ends the
// call before the body runs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "json/read.hpp"

namespace velnara::host {

// The rejection, as the JSON string the call is rejected with.
struct Rejection {
    std::string json_text;
};

template <class T>
using ArgResult = std::expected<T, Rejection>;

namespace detail {

[[nodiscard]] inline ArgResult<const json::Value*> lookup(const CommandCall& call,
                                                          std::string_view key, bool required) {
    if (const auto* bytes = std::get_if<BytesPayload>(&call.arguments)) {
        (void)bytes;
        return std::unexpected(Rejection{
            json_string(invalid_args_text(key, call.name, bytes_payload_text(call.name, key)))});
    }
    const json::Value& args = std::get<json::Value>(call.arguments);
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    if (!v && required) {
        return std::unexpected(Rejection{
            json_string(invalid_args_text(key, call.name, missing_key_text(call.name, key)))});
    }
    return v;
}

}  // namespace detail

// A required argument read as T.
template <class T>
[[nodiscard]] ArgResult<T> read_argument(const CommandCall& call, std::string_view key) {
    auto v = detail::lookup(call, key, true);
    if (!v)
        return std::unexpected(v.error());
    json::Result<T> r = json::read_value<T>(**v);
    if (!r)
        return std::unexpected(
            Rejection{json_string(invalid_args_text(key, call.name, r.error().message))});
    return std::move(*r);
}

// An argument that may be absent or null.
template <class T>
[[nodiscard]] ArgResult<std::optional<T>> read_optional_argument(const CommandCall& call,
                                                                 std::string_view key) {
    auto v = detail::lookup(call, key, false);
    if (!v)
        return std::unexpected(v.error());
    if (!*v)
        return std::optional<T>{};
    json::Result<std::optional<T>> r = json::read_value<std::optional<T>>(**v);
    if (!r)
        return std::unexpected(
            Rejection{json_string(invalid_args_text(key, call.name, r.error().message))});
    return std::move(*r);
}

}  // namespace velnara::host
