/*
 * Maps names found in a parsed value to positions in a caller's name table, for the enumeration
 * and tagged union codecs. Both readers search through find_name(), and the codecs turn the index
 * straight into an enumerator or variant alternative, so table order must match declaration order.
 */
#include "json/read.hpp"

namespace velnara::json {

std::string description_with_count(std::string_view description, std::size_t count) {
    return std::string(description) + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements");
}

int find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name)
            return static_cast<int>(i);
    }
    return -1;
}

namespace {

// `name` must already be known to be a string; both callers test that first.
Result<std::size_t> lookup_variant(const Value& name, std::span<const std::string_view> names) {
    const int i = find_name(names, name.as_string());
    if (i < 0)
        return std::unexpected(
            at_offset(unknown_variant(name.as_string(), names), name.end_offset()));
    return static_cast<std::size_t>(i);
}

}  // namespace

Result<std::size_t> read_enum_index(const Value& v, Ctx& ctx,
                                    std::span<const std::string_view> names) {
    if (v.is_string())
        return lookup_variant(v, names);
    const bool text = ctx.mode == Mode::Text;
    if (v.is_object()) {
        const Value::Object& members = v.as_object();
        // The object form is one name with a null payload, such as {"a":null}. Repeated keys count
        // separately, so {"a":null,"a":null} has size 2 and is refused.
        if (members.size() != 1) {
            if (!text)
                return std::unexpected(invalid_value("map", "map with a single key"));
            // The text reader expects the closing brace right after the one member.
            const std::uint32_t at =
                members.empty() ? v.end_offset() : members[0].value.end_offset() + 1;
            return std::unexpected(Error{"expected value", at});
        }
        const int i = find_name(names, members[0].key);
        if (i < 0)
            return std::unexpected(
                at_offset(unknown_variant(members[0].key, names), members[0].key_end));
        // The name is checked before the payload, so an unknown name with a non-null payload
        // reports the name.
        if (!members[0].value.is_null()) {
            return std::unexpected(
                at_offset(invalid_type(describe(members[0].value), "unit variant"),
                          members[0].value.end_offset()));
        }
        return static_cast<std::size_t>(i);
    }
    if (text)
        return std::unexpected(Error{"expected value", v.begin_offset() + 1});
    return std::unexpected(invalid_type(describe(v), "string or map"));
}

Result<std::size_t> read_tag(const Value& v, Ctx& ctx, std::span<const std::string_view> names) {
    const Value* tag = nullptr;
    if (v.is_array()) {
        // Refusing an empty array here also keeps read_elements(), called later with first = 1,
        // from wrapping its unsigned size minus first.
        if (v.as_array().empty())
            return std::unexpected(at_offset(missing_field(tag_key), v.end_offset()));
        tag = &v.as_array().front();
    } else {
        for (const Member& m : v.as_object()) {
            if (m.key != tag_key)
                continue;
            // read_members() skips the tag key, so a repeated tag is caught only here; the loop
            // therefore runs on after a match. In value mode a later tag would replace the earlier
            // one.
            if (tag && ctx.mode == Mode::Text) {
                return std::unexpected(at_offset(duplicate_field(tag_key), m.key_end));
            }
            tag = &m.value;
        }
        if (!tag)
            return std::unexpected(at_offset(missing_field(tag_key), v.end_offset()));
    }
    if (!tag->is_string()) {
        return std::unexpected(
            at_offset(invalid_type(describe(*tag), "variant identifier"), tag->end_offset()));
    }
    return lookup_variant(*tag, names);
}

}  // namespace velnara::json
