#pragma once
// The JSON document model that every reader works on.
//
// A value parsed from text keeps the members of each object in text order,
// duplicates included, and remembers where in the text each value stood, so
// that the record reader can refuse duplicates and report positions. A value
// in canonical form (what command arguments are) holds each key once, the
// later duplicate having won, with members in ascending byte order of keys.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

    // Defined below Member: building the variant needs Member complete
    // (clang insists; g++ happens to wait until the end of the file).
    Value() = default;
    Value(std::nullptr_t);
    explicit Value(bool b);
    Value(Number n);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);

    static Value from_integer(std::int64_t v);
    static Value from_unsigned(std::uint64_t v);
    static Value from_double(double v);
    static Value object();
    static Value array();

    Type type() const { return static_cast<Type>(data_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Boolean; }
    bool is_number() const { return type() == Type::Number; }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    bool as_bool() const { return std::get<bool>(data_); }
    const Number& as_number() const { return std::get<Number>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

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
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
};

struct Member {
    std::string key;
    Value value;
    std::uint32_t key_end = 0;  // offset one past the key's closing quote
    friend bool operator==(const Member& a, const Member& b) {
        return a.key == b.key && a.value == b.value;
    }
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(Number n) : data_(n) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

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
