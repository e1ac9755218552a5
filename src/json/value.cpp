#include "json/value.hpp"

#include <algorithm>
#include <variant>

namespace velnara::json {

bool operator==(const Number& a, const Number& b) {
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
        case Number::Kind::UnsignedInt:
            return a.u == b.u;
        case Number::Kind::SignedInt:
            return a.i == b.i;
        case Number::Kind::Floating:
            return a.d == b.d;
    }
    return false;
}

bool operator==(const Value& a, const Value& b) {
    if (a.type_ != b.type_)
        return false;
    switch (a.type_) {
        case Type::Null:
            return true;
        case Type::Boolean:
            return a.u_.boolean == b.u_.boolean;
        case Type::Number:
            return a.u_.number == b.u_.number;
        case Type::String:
            return a.u_.string == b.u_.string;
        case Type::Array:
            return a.u_.array == b.u_.array;
        case Type::Object:
            return a.u_.object == b.u_.object;
    }
    return false;
}

void Value::wrong_type() {
    throw std::bad_variant_access();
}

void Value::destroy() noexcept {
    switch (type_) {
        case Type::String:
            u_.string.~basic_string();
            break;
        case Type::Array:
            u_.array.~Array();
            break;
        case Type::Object:
            u_.object.~Object();
            break;
        default:
            break;
    }
    type_ = Type::Null;
}

const Value* Value::find(std::string_view key) const {
    for (const Member& m : as_object()) {
        if (m.key == key)
            return &m.value;
    }
    return nullptr;
}

Value& Value::add(std::string key, Value value) {
    Object& members = as_object();
    members.push_back(Member{std::move(key), std::move(value), 0});
    return members.back().value;
}

void Value::canonicalize() {
    if (is_array()) {
        for (Value& v : as_array())
            v.canonicalize();
        return;
    }
    if (!is_object())
        return;
    Object& members = as_object();
    for (Member& m : members)
        m.value.canonicalize();
    // A stable sort keeps equal keys in text order, so the last of a run is the one that wins.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& x, const Member& y) { return x.key < y.key; });
    Object unique;
    unique.reserve(members.size());
    for (Member& m : members) {
        if (!unique.empty() && unique.back().key == m.key) {
            unique.back() = std::move(m);
        } else {
            unique.push_back(std::move(m));
        }
    }
    members = std::move(unique);
}

}  // namespace velnara::json
