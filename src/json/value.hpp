#pragma once
// The JSON document model that every reader works on.
//
// A value parsed from text keeps the members of each object in text order,
// duplicates included, and remembers where in the text each value stood, so
// that the record reader can refuse duplicates and report positions. A value
// in canonical form (what command arguments are) holds each key once, the
// later duplicate having won, with members in ascending byte order of keys.

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnara::json {

enum class Type : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// Integers written without fraction or exponent keep their exact value;
// everything else (fractions, exponents, integers beyond 64 bits) is a double.
struct Number {
    enum class Kind : std::uint8_t { UnsignedInt, SignedInt, Floating };
    Kind kind = Kind::UnsignedInt;
    union {
        std::uint64_t u;
        std::int64_t i;
        double d;
    };
    Number() : u(0) {}
    static Number from_unsigned(std::uint64_t v) {
        Number n;
        n.kind = Kind::UnsignedInt;
        n.u = v;
        return n;
    }
    // Non-negative values are stored as unsigned so that equal integers compare equal.
    static Number from_signed(std::int64_t v) {
        if (v >= 0)
            return from_unsigned(static_cast<std::uint64_t>(v));
        Number n;
        n.kind = Kind::SignedInt;
        n.i = v;
        return n;
    }
    static Number from_double(double v) {
        Number n;
        n.kind = Kind::Floating;
        n.d = v;
        return n;
    }
    bool is_integer() const { return kind != Kind::Floating; }
    double as_double() const {
        switch (kind) {
            case Kind::UnsignedInt:
                return static_cast<double>(u);
            case Kind::SignedInt:
                return static_cast<double>(i);
            case Kind::Floating:
                return d;
        }
        return d;
    }
    friend bool operator==(const Number& a, const Number& b);
};

struct Member;

class Value {
  public:
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    // Defined below Member: building an object needs Member complete.
    Value() noexcept {}
    Value(std::nullptr_t) noexcept {}
    explicit Value(bool b) noexcept;
    Value(Number n) noexcept;
    Value(std::string s) noexcept;
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a) noexcept;
    Value(Object o) noexcept;

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value() {
        // Most values in a document are scalars: they need no work at all.
        if (type_ >= Type::String)
            destroy();
    }

    static Value from_integer(std::int64_t v);
    static Value from_unsigned(std::uint64_t v);
    static Value from_double(double v);
    static Value object();
    static Value array();

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::Null; }
    bool is_bool() const { return type_ == Type::Boolean; }
    bool is_number() const { return type_ == Type::Number; }
    bool is_string() const { return type_ == Type::String; }
    bool is_array() const { return type_ == Type::Array; }
    bool is_object() const { return type_ == Type::Object; }

    // Asking a value for a type it does not hold throws std::bad_variant_access.
    bool as_bool() const { return expect(Type::Boolean).u_.boolean; }
    const Number& as_number() const { return expect(Type::Number).u_.number; }
    const std::string& as_string() const { return expect(Type::String).u_.string; }
    std::string& as_string() { return expect(Type::String).u_.string; }
    const Array& as_array() const { return expect(Type::Array).u_.array; }
    Array& as_array() { return expect(Type::Array).u_.array; }
    const Object& as_object() const { return expect(Type::Object).u_.object; }
    Object& as_object() { return expect(Type::Object).u_.object; }

    // Replace the value with an empty one of that type, made in place, and
    // hand it out: how a reader fills a document without moving values.
    std::string& emplace_string();
    Array& emplace_array();
    Object& emplace_object();
    void emplace_number(Number n) noexcept;
    void emplace_bool(bool b) noexcept;

    // First member with this key, or null when there is none.
    const Value* find(std::string_view key) const;
    // Appends a member (object values only); keeps text order.
    Value& add(std::string key, Value value);

    // Sorts every object's members by key bytes and keeps only the last of
    // equal keys, recursively: the form command arguments arrive in.
    void canonicalize();

    // Byte offsets in the source text: where the value begins and one past its end.
    std::uint32_t begin_offset() const { return begin_; }
    std::uint32_t end_offset() const { return end_; }
    void set_offsets(std::uint32_t begin, std::uint32_t end) {
        begin_ = begin;
        end_ = end;
    }

    // Structural equality; object members are compared in order.
    friend bool operator==(const Value& a, const Value& b);

  private:
    const Value& expect(Type t) const {
        if (type_ != t) [[unlikely]]
            wrong_type();
        return *this;
    }
    Value& expect(Type t) {
        if (type_ != t) [[unlikely]]
            wrong_type();
        return *this;
    }
    [[noreturn]] static void wrong_type();
    // Ends the string, array or object held, leaving the value null.
    void destroy() noexcept;
    // Builds this value (holding nothing) from `other`, copied or moved.
    template <class Other>
    void construct_from(Other&& other);

    union Storage {
        Storage() noexcept : null(nullptr) {}
        ~Storage() {}
        std::nullptr_t null;
        bool boolean;
        Number number;
        std::string string;
        Array array;
        Object object;
    } u_;
    // Ends what the value holds and makes the member `member` of type `type`
    // in its place from `args`.
    template <class T, class... Args>
    T& make(T Storage::*member, Type type, Args&&... args);
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
    Type type_ = Type::Null;
};

struct Member {
    std::string key;
    Value value;
    std::uint32_t key_end = 0;  // offset one past the key's closing quote
    friend bool operator==(const Member& a, const Member& b) {
        return a.key == b.key && a.value == b.value;
    }
};

inline Value::Value(bool b) noexcept {
    make(&Storage::boolean, Type::Boolean, b);
}
inline Value::Value(Number n) noexcept {
    make(&Storage::number, Type::Number, n);
}
inline Value::Value(std::string s) noexcept {
    make(&Storage::string, Type::String, std::move(s));
}
inline Value::Value(std::string_view s) : Value(std::string(s)) {}
inline Value::Value(const char* s) : Value(std::string(s)) {}
inline Value::Value(Array a) noexcept {
    make(&Storage::array, Type::Array, std::move(a));
}
inline Value::Value(Object o) noexcept {
    make(&Storage::object, Type::Object, std::move(o));
}

template <class Other>
void Value::construct_from(Other&& other) {
    // A moved value hands over its content; a copied one is copied.
    if (other.type_ < Type::String) {
        // Scalars are copied as they lie, whichever member they are.
        std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof(Number));
        type_ = other.type_;
        begin_ = other.begin_;
        end_ = other.end_;
        return;
    }
    switch (other.type_) {
        case Type::Null:
            break;
        case Type::Boolean:
            new (&u_.boolean) bool(other.u_.boolean);
            break;
        case Type::Number:
            new (&u_.number) Number(other.u_.number);
            break;
        case Type::String:
            new (&u_.string) std::string(std::forward<Other>(other).u_.string);
            break;
        case Type::Array:
            new (&u_.array) Array(std::forward<Other>(other).u_.array);
            break;
        case Type::Object:
            new (&u_.object) Object(std::forward<Other>(other).u_.object);
            break;
    }
    // Set last: a copy that throws leaves nothing to end.
    type_ = other.type_;
    begin_ = other.begin_;
    end_ = other.end_;
}

inline Value::Value(Value&& other) noexcept {
    construct_from(std::move(other));
    // What is left of a moved string or container is ended now (it holds
    // nothing, so this is cheap in place) and the value left null: ending it
    // later costs nothing.
    switch (other.type_) {
        case Type::String:
            other.u_.string.~basic_string();
            break;
        case Type::Array:
            other.u_.array.~Array();
            break;
        case Type::Object:
            other.u_.object.~Object();
            break;
        default:
            return;
    }
    other.type_ = Type::Null;
}

inline Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this value (a member of its object): it is
        // taken out before what holds it ends.
        Value held(std::move(other));
        if (type_ >= Type::String)
            destroy();
        construct_from(std::move(held));
    }
    return *this;
}

inline Value::Value(const Value& other) {
    construct_from(other);
}

inline Value& Value::operator=(const Value& other) {
    if (this != &other)
        *this = Value(other);
    return *this;
}

template <class T, class... Args>
T& Value::make(T Storage::*member, Type type, Args&&... args) {
    if (type_ >= Type::String)
        destroy();
    T* made = new (&(u_.*member)) T(std::forward<Args>(args)...);
    type_ = type;
    return *made;
}

inline std::string& Value::emplace_string() {
    return make(&Storage::string, Type::String);
}
inline Value::Array& Value::emplace_array() {
    return make(&Storage::array, Type::Array);
}
inline Value::Object& Value::emplace_object() {
    return make(&Storage::object, Type::Object);
}
inline void Value::emplace_number(Number n) noexcept {
    make(&Storage::number, Type::Number, n);
}
inline void Value::emplace_bool(bool b) noexcept {
    make(&Storage::boolean, Type::Boolean, b);
}

inline Value Value::from_integer(std::int64_t v) {
    return Value(Number::from_signed(v));
}
inline Value Value::from_unsigned(std::uint64_t v) {
    return Value(Number::from_unsigned(v));
}
inline Value Value::from_double(double v) {
    return Value(Number::from_double(v));
}
inline Value Value::object() {
    return Value(Object{});
}
inline Value Value::array() {
    return Value(Array{});
}

}  // namespace velnara::json
