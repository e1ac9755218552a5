#include "json/value.hpp"

#include <algorithm>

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
    return a.data_ == b.data_;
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
