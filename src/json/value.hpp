#pragma once
// The JSON document model that every reader works on.
//
// A value parsed from text keeps the members of each object in text order,
// duplicates included, and remembers where in the text each value stood, so
// that the record reader can refuse duplicates and report positions. A value
// in canonical form (what command arguments are) holds each key once, the
// later duplicate having won, with members in ascending byte order of keys.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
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

class Value;
struct Member;
class ArrayPool;

// The items of an array value, in order: a sequence with the members of
// std::vector that the program uses. Its items lie in one block of their
// own from the heap, or, for the small arrays a reader makes (often one for
// each level of nesting), in a chunk they share with other small arrays of
// the same text (see ArrayPool). Either way the array alone owns its items:
// it can be moved, copied and ended anywhere, on any thread, and a shared
// chunk goes back to the heap when the last array in it ends.
class Array {
  public:
    using value_type = Value;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = Value&;
    using const_reference = const Value&;
    using iterator = Value*;
    using const_iterator = const Value*;

    Array() noexcept = default;
    Array(std::initializer_list<Value> items);
    // A copy holds its items in a block of its own.
    Array(const Array& other);
    Array(Array&& other) noexcept
        : items_(std::exchange(other.items_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)),
          chunk_(std::exchange(other.chunk_, nullptr)) {}
    Array& operator=(const Array& other);
    Array& operator=(Array&& other) noexcept;
    ~Array() {
        if (items_ != nullptr)
            end_items();
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    // Those that step through the items are defined below Value, which
    // they need complete.
    Value* data() { return items_; }
    const Value* data() const { return items_; }
    iterator begin() { return items_; }
    iterator end();
    const_iterator begin() const { return items_; }
    const_iterator end() const;
    const_iterator cbegin() const { return items_; }
    const_iterator cend() const;
    Value& operator[](std::size_t i);
    const Value& operator[](std::size_t i) const;
    Value& front() { return *items_; }
    const Value& front() const { return *items_; }
    Value& back();
    const Value& back() const;

    // Room for `n` items in all; a block that grows is a heap block.
    void reserve(std::size_t n);
    void push_back(const Value& item);
    void push_back(Value&& item);
    template <class... Args>
    Value& emplace_back(Args&&... args);
    void pop_back() noexcept;
    // Ends every item; the room stays.
    void clear() noexcept;
    // Gives back the room past the items: they move to a block of their size.
    void shrink_to_fit();
    // Inserts [first, last) before `at`; returns where the first inserted item is.
    template <class It>
    iterator insert(const_iterator at, It first, It last);

    friend bool operator==(const Array& a, const Array& b);

  private:
    friend class ArrayPool;
    // A chunk of the heap shared by the small arrays of one text; the
    // arrays' items follow this header.
    struct Chunk {
        // Arrays whose items lie in the chunk, and the pool while it carves it.
        std::atomic<std::size_t> holders;
        bool mapped;  // a mapping of its own (a huge chunk), not a heap block
    };
    static void release(Chunk* chunk, std::size_t holders) noexcept;
    struct Releases;
    // Ends the items and gives their block back.
    void end_items() noexcept;
    void end_items(Releases& releases) noexcept;
    // Moves the items into a heap block with room for `n` (at least size_).
    void move_to(std::size_t n, Value* items) noexcept;
    static Value* heap_block(std::size_t n);
    std::size_t grown() const;

    Value* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    Chunk* chunk_ = nullptr;  // the shared chunk items_ lies in; none for a heap block
};

// Makes the item blocks of the small arrays of one text: one heap block
// holds many of them (a text nested deep makes an array for each level,
// most of them of one item). Chunks grow from 1 KB to 64 KB as the text
// needs more, so a small array kept after the rest of its text has ended
// keeps at most its own chunk alive; only a text whose small arrays have
// filled 4 MB goes on in chunks of 2 MB, asked for in huge pages. Blocks too
// large for a chunk come from the heap.
class ArrayPool {
  public:
    ArrayPool() = default;
    ArrayPool(const ArrayPool&) = delete;
    ArrayPool& operator=(const ArrayPool&) = delete;
    ~ArrayPool() {
        if (chunk_ != nullptr)
            Array::release(chunk_, 1);
    }

    // Gives `items`, empty and holding no block, room for exactly `n` items.
    void reserve(Array& items, std::size_t n);
    // Makes `value` an array of one null item and hands out the item: a
    // reader's first step into an array that opens with an array.
    Value& single(Value& value);

  private:
    static constexpr std::size_t first_chunk = 1 << 10;
    static constexpr std::size_t last_chunk = 64 << 10;
    static constexpr std::size_t largest_block = 4 << 10;
    static constexpr std::size_t huge_after = 4 << 20;
    void next_chunk(std::size_t bytes);

    Array::Chunk* chunk_ = nullptr;
    std::byte* free_ = nullptr;  // the part of chunk_ not carved yet
    std::byte* free_end_ = nullptr;
    std::size_t chunk_bytes_ = first_chunk;
    std::size_t made_ = 0;  // bytes of all chunks made
};

class Value {
  public:
    using Array = json::Array;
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
    friend Array;
    friend ArrayPool;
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

inline Array::iterator Array::end() {
    return items_ + size_;
}
inline Array::const_iterator Array::end() const {
    return items_ + size_;
}
inline Array::const_iterator Array::cend() const {
    return items_ + size_;
}
inline Value& Array::operator[](std::size_t i) {
    return items_[i];
}
inline const Value& Array::operator[](std::size_t i) const {
    return items_[i];
}
inline Value& Array::back() {
    return items_[size_ - 1];
}
inline const Value& Array::back() const {
    return items_[size_ - 1];
}

template <class... Args>
Value& Array::emplace_back(Args&&... args) {
    if (size_ == capacity_) [[unlikely]] {
        // The new item is made before the others move: it may be made from one of them.
        const std::size_t n = grown();
        Value* items = heap_block(n);
        try {
            new (items + size_) Value(std::forward<Args>(args)...);
        } catch (...) {
            ::operator delete(items);
            throw;
        }
        move_to(n, items);
    } else {
        new (items_ + size_) Value(std::forward<Args>(args)...);
    }
    return items_[size_++];
}

inline void Array::push_back(const Value& item) {
    emplace_back(item);
}

inline void Array::push_back(Value&& item) {
    emplace_back(std::move(item));
}

inline void Array::pop_back() noexcept {
    items_[--size_].~Value();
}

template <class It>
Array::iterator Array::insert(const_iterator at, It first, It last) {
    const auto offset = static_cast<std::size_t>(at - items_);
    const std::size_t before = size_;
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>)
        reserve(size_ + static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first)
        emplace_back(*first);
    std::rotate(items_ + offset, items_ + before, items_ + size_);
    return items_ + offset;
}

inline void ArrayPool::reserve(Array& items, std::size_t n) {
    const std::size_t bytes = n * sizeof(Value);
    if (n == 0 || bytes > largest_block) {
        items.reserve(n);
        return;
    }
    if (static_cast<std::size_t>(free_end_ - free_) < bytes)
        next_chunk(bytes);
    items.items_ = reinterpret_cast<Value*>(free_);
    items.capacity_ = n;
    items.chunk_ = chunk_;
    free_ += bytes;
    // While the pool carves a chunk only this reading reaches the arrays in
    // it: no other thread changes the count meanwhile.
    chunk_->holders.store(chunk_->holders.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
}

inline Value& ArrayPool::single(Value& value) {
    if (value.type_ >= Type::String)
        value.destroy();
    Array* items = new (&value.u_.array) Array();
    value.type_ = Type::Array;
    reserve(*items, 1);
    items->size_ = 1;
    return *new (items->items_) Value();
}

}  // namespace velnara::json
