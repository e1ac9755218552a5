#pragma once
// Walking JSON text that check() has accepted without building a document:
// for readers that need a few values out of a large or frequent text. Every
// view handed out points into the walked text. On text check() refuses the
// walk stays inside the text but its results mean nothing.

#include <cstddef>
#include <string>
#include <string_view>

namespace velnara::json::raw {

// The text without JSON white space at its start.
std::string_view skip_ws(std::string_view text);

// The length of the value at the start of `text`.
std::size_t value_size(std::string_view text);

// Whether the key, quotes included as it stands in the text, reads as `key`.
bool key_is(std::string_view quoted_key, std::string_view key);

// The text of the string value `quoted` (quotes included), escapes resolved.
std::string string_value(std::string_view quoted);

// Calls f(quoted_key, value) for each member of the object at the start of
// `object`, in text order, until f returns false.
template <class F>
void for_each_member(std::string_view object, F&& f) {
    std::string_view rest = skip_ws(object.substr(1));
    if (rest.empty() || rest.front() == '}')
        return;
    for (;;) {
        const std::size_t key_size = value_size(rest);
        const std::string_view key = rest.substr(0, key_size);
        rest = skip_ws(rest.substr(key_size));
        rest = skip_ws(rest.substr(rest.empty() ? 0 : 1));  // the colon
        const std::size_t size = value_size(rest);
        if (!f(key, rest.substr(0, size)))
            return;
        rest = skip_ws(rest.substr(size));
        if (rest.empty() || rest.front() != ',')
            return;
        rest = skip_ws(rest.substr(1));
    }
}

// Calls f(value) for each element of the array at the start of `array`, in
// order, until f returns false.
template <class F>
void for_each_element(std::string_view array, F&& f) {
    std::string_view rest = skip_ws(array.substr(1));
    if (rest.empty() || rest.front() == ']')
        return;
    for (;;) {
        const std::size_t size = value_size(rest);
        if (!f(rest.substr(0, size)))
            return;
        rest = skip_ws(rest.substr(size));
        if (rest.empty() || rest.front() != ',')
            return;
        rest = skip_ws(rest.substr(1));
    }
}

// One pass over an object for readers that descend into some members: calls
// f(quoted_key, rest) for each member, `rest` starting at its value and
// running to the end of the text; f returns the length of the value it
// walked. Returns the length of the whole object.
template <class F>
std::size_t walk_members(std::string_view object, F&& f) {
    std::string_view rest = skip_ws(object.substr(1));
    if (!rest.empty() && rest.front() != '}') {
        for (;;) {
            const std::size_t key_size = value_size(rest);
            const std::string_view key = rest.substr(0, key_size);
            rest = skip_ws(rest.substr(key_size));
            rest = skip_ws(rest.substr(rest.empty() ? 0 : 1));  // the colon
            rest = skip_ws(rest.substr(f(key, rest)));
            if (rest.empty() || rest.front() != ',')
                break;
            rest = skip_ws(rest.substr(1));
        }
    }
    return object.size() - rest.size() + (rest.empty() ? 0 : 1);
}

// The same for an array: f(index, rest) returns the length of the element.
template <class F>
std::size_t walk_elements(std::string_view array, F&& f) {
    std::string_view rest = skip_ws(array.substr(1));
    if (!rest.empty() && rest.front() != ']') {
        for (std::size_t index = 0;; ++index) {
            rest = skip_ws(rest.substr(f(index, rest)));
            if (rest.empty() || rest.front() != ',')
                break;
            rest = skip_ws(rest.substr(1));
        }
    }
    return array.size() - rest.size() + (rest.empty() ? 0 : 1);
}

// For text nobody checked, when only its structure matters: calls f(key,
// value) for each member of the object at the start of `object` as
// for_each_member does, and returns the object's length, or 0 when the
// structure is broken (a key that is no string, a missing colon, a value cut
// short, no comma or closing brace after a value). Strings and containers are
// stepped over by their quotes and brackets; what lies inside them is not
// looked at.
template <class F>
std::size_t walk_members_loose(std::string_view object, F&& f) {
    if (object.empty() || object.front() != '{')
        return 0;
    std::string_view rest = skip_ws(object.substr(1));
    if (!rest.empty() && rest.front() == '}')
        return object.size() - rest.size() + 1;
    for (;;) {
        if (rest.empty() || rest.front() != '"')
            return 0;
        const std::size_t key_size = value_size(rest);
        if (key_size < 2 || key_size > rest.size() || rest[key_size - 1] != '"')
            return 0;
        const std::string_view key = rest.substr(0, key_size);
        rest = skip_ws(rest.substr(key_size));
        if (rest.empty() || rest.front() != ':')
            return 0;
        rest = skip_ws(rest.substr(1));
        const std::size_t size = value_size(rest);
        if (size == 0 || size >= rest.size())
            return 0;  // a value with nothing after it cannot be followed by the brace
        f(key, rest.substr(0, size));
        rest = skip_ws(rest.substr(size));
        if (rest.empty())
            return 0;
        if (rest.front() == '}')
            return object.size() - rest.size() + 1;
        if (rest.front() != ',')
            return 0;
        rest = skip_ws(rest.substr(1));
    }
}

// The same for the elements of an array: f(element) for each.
template <class F>
std::size_t walk_elements_loose(std::string_view array, F&& f) {
    if (array.empty() || array.front() != '[')
        return 0;
    std::string_view rest = skip_ws(array.substr(1));
    if (!rest.empty() && rest.front() == ']')
        return array.size() - rest.size() + 1;
    for (;;) {
        const std::size_t size = value_size(rest);
        if (size == 0 || size >= rest.size())
            return 0;
        f(rest.substr(0, size));
        rest = skip_ws(rest.substr(size));
        if (rest.empty())
            return 0;
        if (rest.front() == ']')
            return array.size() - rest.size() + 1;
        if (rest.front() != ',')
            return 0;
        rest = skip_ws(rest.substr(1));
    }
}

}  // namespace velnara::json::raw
