#pragma once
// The one table-driven record reader and writer.
//
// A record declares its members once, in a RecordSpec: key, member pointer,
// presence (required, nullable, defaulted) and whether an absent value is
// left out when written. Enumerations declare their names in an EnumSpec,
// unions tagged by "type" their alternatives in a UnionSpec. From that one
// table come the object form, the positional array form, the defaults, the
// error texts and the writer.
//
// Two reading modes share the rules. Text mode reads a document parsed from
// JSON text (members in text order, a repeated key refused, positions in the
// messages). Value mode reads a canonical value (command arguments: each key
// once, ascending byte order, no positions).
//
// Defaults are the record's default member initialisers: reading starts from
// a value-initialised record and overwrites what the input gives.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/parser.hpp"
#include "json/uuid.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace velnara::json {

enum class Mode : std::uint8_t { Text, Value };

struct Ctx {
    Mode mode = Mode::Text;
};

// Marks an error with the point the text reader had reached, unless an inner
// reader already did.
inline Error at_offset(Error e, std::uint32_t consumed) {
    if (!e.offset)
        e.offset = consumed;
    return e;
}

template <class T>
struct Codec;  // read(const Value&, Ctx&) -> Result<T>; write(const T&, Writer&)

// Reads `v` as T; in text mode an error without a position gets the end of `v`.
template <class T>
[[nodiscard]] Result<T> read_as(const Value& v, Ctx& ctx) {
    Result<T> r = Codec<T>::read(v, ctx);
    if (!r && ctx.mode == Mode::Text)
        return std::unexpected(at_offset(std::move(r.error()), v.end_offset()));
    return r;
}

// ---- member tables ---------------------------------------------------------

enum class Presence : std::uint8_t {
    Required,   // must be given, in both forms
    Nullable,   // may be left out of an object (absent); the array form still needs it
    Defaulted,  // may be left out of both forms; takes the record's default
};

enum class Emit : std::uint8_t { Always, OmitWhenAbsent };

template <class R>
struct Field {
    std::string_view key;
    Presence presence;
    Emit emit;
    Result<bool> (*read)(const Value&, Ctx&, R&);
    void (*write)(const R&, Writer&);
    bool (*present)(const R&);
};

template <class>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using record = C;
    using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <auto M, class C = Codec<typename member_traits<decltype(M)>::type>>
constexpr Field<typename member_traits<decltype(M)>::record> field(
    std::string_view key, Presence presence = Presence::Required, Emit emit = Emit::Always) {
    using R = typename member_traits<decltype(M)>::record;
    using T = typename member_traits<decltype(M)>::type;
    return Field<R>{
        key,
        presence,
        emit,
        [](const Value& v, Ctx& ctx, R& r) -> Result<bool> {
            Result<T> got = C::read(v, ctx);
            if (!got) {
                if (ctx.mode == Mode::Text)
                    return std::unexpected(at_offset(std::move(got.error()), v.end_offset()));
                return std::unexpected(std::move(got.error()));
            }
            r.*M = std::move(*got);
            return true;
        },
        [](const R& r, Writer& w) { C::write(r.*M, w); },
        [](const R& r) -> bool {
            if constexpr (is_optional<T>::value) {
                return (r.*M).has_value();
            } else {
                return true;
            }
        },
    };
}

// Specialise with: static constexpr std::string_view description ("struct X");
// static constexpr std::array fields { field<&X::a>("a"), ... }.
template <class R>
struct RecordSpec;

template <class R>
concept Record = requires {
    RecordSpec<R>::description;
    RecordSpec<R>::fields;
};

// Specialise with: static constexpr std::array<std::string_view, N> names, in
// the enumeration's declaration order (value i has name i).
template <class E>
struct EnumSpec;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
    EnumSpec<E>::names;
};

// For std::variant<A, B, ...> of records: static constexpr std::string_view
// description ("internally tagged enum X"); static constexpr std::array names
// (the "type" value of each alternative, in order).
template <class V>
struct UnionSpec;

template <class V>
concept TaggedUnion = requires {
    UnionSpec<V>::description;
    UnionSpec<V>::names;
};

std::string description_with_count(std::string_view description, std::size_t count);

// ---- scalar codecs ---------------------------------------------------------

template <>
struct Codec<bool> {
    [[nodiscard]] static Result<bool> read(const Value& v, Ctx&) {
        if (!v.is_bool())
            return std::unexpected(invalid_type(describe(v), "a boolean"));
        return v.as_bool();
    }
    static void write(bool b, Writer& w) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
    [[nodiscard]] static Result<std::string> read(const Value& v, Ctx&) {
        if (!v.is_string())
            return std::unexpected(invalid_type(describe(v), "a string"));
        return v.as_string();
    }
    static void write(const std::string& s, Writer& w) { w.string(s); }
};

template <class I>
inline constexpr std::string_view integer_name = "";
template <>
inline constexpr std::string_view integer_name<std::uint32_t> = "u32";
template <>
inline constexpr std::string_view integer_name<std::uint64_t> = "u64";
template <>
inline constexpr std::string_view integer_name<std::int32_t> = "i32";
template <>
inline constexpr std::string_view integer_name<std::int64_t> = "i64";

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
    [[nodiscard]] static Result<I> read(const Value& v, Ctx&) {
        if (!v.is_number() || !v.as_number().is_integer()) {
            return std::unexpected(invalid_type(describe(v), integer_name<I>));
        }
        const Number& n = v.as_number();
        if (n.kind == Number::Kind::UnsignedInt) {
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return static_cast<I>(n.u);
        } else if constexpr (std::is_signed_v<I>) {
            if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
                n.i <= static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
                return static_cast<I>(n.i);
            }
        }
        return std::unexpected(invalid_value(describe(v), integer_name<I>));
    }
    static void write(I i, Writer& w) {
        if constexpr (std::is_signed_v<I>) {
            w.integer(i);
        } else {
            w.unsigned_integer(i);
        }
    }
};

template <>
struct Codec<double> {
    [[nodiscard]] static Result<double> read(const Value& v, Ctx&) {
        if (!v.is_number())
            return std::unexpected(invalid_type(describe(v), "f64"));
        return v.as_number().as_double();
    }
    static void write(double d, Writer& w) { w.number(d); }
};

template <>
struct Codec<Uuid> {
    [[nodiscard]] static Result<Uuid> read(const Value& v, Ctx&) {
        if (!v.is_string())
            return std::unexpected(invalid_type(describe(v), "a formatted UUID string"));
        auto id = Uuid::parse(v.as_string());
        if (!id)
            return std::unexpected(Error{"UUID parsing failed: " + id.error(), {}});
        return *id;
    }
    static void write(const Uuid& id, Writer& w) {
        const std::array<char, 36> text = id.chars();
        w.string(std::string_view(text.data(), text.size()));
    }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
    [[nodiscard]] static Result<Value> read(const Value& v, Ctx&) { return v; }
    static void write(const Value& v, Writer& w) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
    [[nodiscard]] static Result<std::optional<T>> read(const Value& v, Ctx& ctx) {
        if (v.is_null())
            return std::optional<T>{};
        Result<T> r = Codec<T>::read(v, ctx);
        if (!r)
            return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
    static void write(const std::optional<T>& o, Writer& w) {
        if (o) {
            Codec<T>::write(*o, w);
        } else {
            w.null();
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    [[nodiscard]] static Result<std::vector<T>> read(const Value& v, Ctx& ctx) {
        if (!v.is_array())
            return std::unexpected(invalid_type(describe(v), "a sequence"));
        std::vector<T> out;
        out.reserve(v.as_array().size());
        for (const Value& e : v.as_array()) {
            Result<T> r = read_as<T>(e, ctx);
            if (!r)
                return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
    static void write(const std::vector<T>& items, Writer& w) {
        w.begin_array();
        for (const T& item : items)
            Codec<T>::write(item, w);
        w.end_array();
    }
};

// ---- enumerations ----------------------------------------------------------

// Index of `name` in `names`, or -1.
int find_name(std::span<const std::string_view> names, std::string_view name);

// Reads an enumeration by the rules shared by all of them; yields the index.
[[nodiscard]] Result<std::size_t> read_enum_index(const Value& v, Ctx& ctx,
                                                  std::span<const std::string_view> names);

template <Enumeration E>
struct Codec<E> {
    [[nodiscard]] static Result<E> read(const Value& v, Ctx& ctx) {
        auto i = read_enum_index(v, ctx, EnumSpec<E>::names);
        if (!i)
            return std::unexpected(std::move(i.error()));
        return static_cast<E>(*i);
    }
    static void write(E e, Writer& w) { w.string(EnumSpec<E>::names[static_cast<std::size_t>(e)]); }
};

template <Enumeration E>
std::string_view enum_name(E e) {
    return EnumSpec<E>::names[static_cast<std::size_t>(e)];
}

// ---- records ---------------------------------------------------------------

template <class R, std::size_t N>
std::array<std::string_view, N> field_keys(const std::array<Field<R>, N>& fields) {
    std::array<std::string_view, N> keys{};
    for (std::size_t i = 0; i < N; ++i)
        keys[i] = fields[i].key;
    return keys;
}

// Reads the members of `object` (all but the one named `skip`) into `r`.
template <class R, std::size_t N>
[[nodiscard]] Result<bool> read_members(const Value& object, Ctx& ctx,
                                        const std::array<Field<R>, N>& fields, R& r,
                                        std::string_view skip = {}) {
    std::array<bool, N> seen{};
    for (const Member& m : object.as_object()) {
        if (!skip.empty() && m.key == skip)
            continue;
        std::size_t i = 0;
        while (i < N && fields[i].key != m.key)
            ++i;
        if (i == N) {
            const auto keys = field_keys(fields);
            return std::unexpected(at_offset(unknown_field(m.key, keys), m.key_end));
        }
        if (seen[i] && ctx.mode == Mode::Text)
            return std::unexpected(at_offset(duplicate_field(m.key), m.key_end));
        seen[i] = true;
        auto ok = fields[i].read(m.value, ctx, r);
        if (!ok)
            return std::unexpected(std::move(ok.error()));
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i] && fields[i].presence == Presence::Required) {
            return std::unexpected(at_offset(missing_field(fields[i].key), object.end_offset()));
        }
    }
    return true;
}

// Reads the positional form: elements[first..] are the members in order. A
// union's alternative (first = 1, after the tag) counts only its member
// elements, and too many of them is a length error in both modes.
template <class R, std::size_t N>
[[nodiscard]] Result<bool> read_elements(const Value& array, Ctx& ctx,
                                         const std::array<Field<R>, N>& fields,
                                         std::string_view description, R& r,
                                         std::size_t first = 0) {
    const Value::Array& items = array.as_array();
    const std::size_t given = items.size() - first;
    // Members are read first; a surplus is noticed only after them.
    for (std::size_t i = 0; i < given && i < N; ++i) {
        auto ok = fields[i].read(items[first + i], ctx, r);
        if (!ok)
            return std::unexpected(std::move(ok.error()));
    }
    if (given > N) {
        if (first > 0) {
            const std::string expected =
                std::to_string(N) + (N == 1 ? " element in sequence" : " elements in sequence");
            return std::unexpected(at_offset(invalid_length(given, expected), array.end_offset()));
        }
        if (ctx.mode == Mode::Text) {
            return std::unexpected(Error{"trailing characters", items[N].begin_offset() + 1});
        }
        return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    }
    for (std::size_t i = given; i < N; ++i) {
        if (fields[i].presence != Presence::Defaulted) {
            return std::unexpected(at_offset(
                invalid_length(i, description_with_count(description, N)), array.end_offset()));
        }
    }
    return true;
}

template <Record R>
struct Codec<R> {
    [[nodiscard]] static Result<R> read(const Value& v, Ctx& ctx) {
        R r{};
        Result<bool> ok;
        if (v.is_object()) {
            ok = read_members(v, ctx, RecordSpec<R>::fields, r);
        } else if (v.is_array()) {
            ok = read_elements(v, ctx, RecordSpec<R>::fields, RecordSpec<R>::description, r);
        } else {
            return std::unexpected(invalid_type(describe(v), RecordSpec<R>::description));
        }
        if (!ok)
            return std::unexpected(std::move(ok.error()));
        return r;
    }
    static void write_members(const R& r, Writer& w) {
        for (const Field<R>& f : RecordSpec<R>::fields) {
            if (f.emit == Emit::OmitWhenAbsent && !f.present(r))
                continue;
            w.key(f.key);
            f.write(r, w);
        }
    }
    static void write(const R& r, Writer& w) {
        w.begin_object();
        write_members(r, w);
        w.end_object();
    }
};

// ---- unions tagged by "type" -----------------------------------------------

inline constexpr std::string_view tag_key = "type";

[[nodiscard]] Result<std::size_t> read_tag(const Value& v, Ctx& ctx,
                                           std::span<const std::string_view> names);

template <TaggedUnion V>
struct Codec<V> {
    template <std::size_t I = 0>
    [[nodiscard]] static Result<V> read_alternative(std::size_t index, const Value& v, Ctx& ctx) {
        if constexpr (I < std::variant_size_v<V>) {
            if (index != I)
                return read_alternative<I + 1>(index, v, ctx);
            using A = std::variant_alternative_t<I, V>;
            A a{};
            Result<bool> ok = v.is_object()
                                  ? read_members(v, ctx, RecordSpec<A>::fields, a, tag_key)
                                  : read_elements(v, ctx, RecordSpec<A>::fields,
                                                  RecordSpec<A>::description, a, 1);
            if (!ok)
                return std::unexpected(std::move(ok.error()));
            return V(std::in_place_index<I>, std::move(a));
        } else {
            return std::unexpected(Error{"unreachable variant", {}});
        }
    }

    [[nodiscard]] static Result<V> read(const Value& v, Ctx& ctx) {
        if (!v.is_object() && !v.is_array()) {
            return std::unexpected(invalid_type(describe(v), UnionSpec<V>::description));
        }
        auto index = read_tag(v, ctx, UnionSpec<V>::names);
        if (!index)
            return std::unexpected(std::move(index.error()));
        return read_alternative(*index, v, ctx);
    }

    static void write(const V& u, Writer& w) {
        std::visit(
            [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                w.begin_object();
                w.key(tag_key);
                w.string(UnionSpec<V>::names[u.index()]);
                Codec<A>::write_members(a, w);
                w.end_object();
            },
            u);
    }
};

// ---- entry points ----------------------------------------------------------

// Reads a whole JSON text as T (text mode). Messages end with the position.
template <class T>
[[nodiscard]] Result<T> read_text(std::string_view text) {
    Result<Value> doc = parse(text);
    if (!doc)
        return std::unexpected(std::move(doc.error()));
    Ctx ctx{Mode::Text};
    Result<T> r = read_as<T>(*doc, ctx);
    if (!r) {
        Error e = std::move(r.error());
        e.message +=
            position_suffix(text, e.offset.value_or(static_cast<std::uint32_t>(text.size())));
        return std::unexpected(std::move(e));
    }
    return r;
}

// Reads a parsed value as T (value mode; the value should be canonical).
template <class T>
[[nodiscard]] Result<T> read_value(const Value& v) {
    Ctx ctx{Mode::Value};
    return Codec<T>::read(v, ctx);
}

template <class T>
void write_to(Writer& w, const T& value) {
    Codec<T>::write(value, w);
}

template <class T>
std::string write(const T& value, Layout layout = Layout::Compact) {
    Writer w(layout);
    Codec<T>::write(value, w);
    return w.take();
}

// The written form as a canonical JSON value (members sorted by key). The
// writer always produces valid JSON, so this cannot fail.
template <class T>
Value to_value(const T& value) {
    Result<Value> v = parse_canonical(write(value));
    return v ? std::move(*v) : Value();
}

}  // namespace velnara::json
