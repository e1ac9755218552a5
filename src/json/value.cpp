#include "json/value.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <variant>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

namespace {

constexpr std::size_t huge_chunk = 2 << 20;

// A mapping of its own of huge_chunk bytes, aligned to that size and asked
// for in huge pages, or null where there is none. Not from the heap: the
// advice would stay on heap memory used afterwards for anything else.
void* map_huge_chunk() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    void* mapped =
        mmap(nullptr, 2 * huge_chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    // The aligned part is kept, what lies around it given back.
    const auto at = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t begin = (at + huge_chunk - 1) & ~(huge_chunk - 1);
    if (begin > at)
        munmap(mapped, begin - at);
    munmap(reinterpret_cast<void*>(begin + huge_chunk), at + huge_chunk - begin);
    madvise(reinterpret_cast<void*>(begin), huge_chunk, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(begin);
#else
    return nullptr;
#endif
}

void unmap_huge_chunk(void* chunk) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    munmap(chunk, huge_chunk);
#else
    (void)chunk;
#endif
}

}  // namespace

// Delegating: an item that fails to copy ends the array made so far.
Array::Array(std::initializer_list<Value> items) : Array() {
    reserve(items.size());
    for (const Value& item : items)
        emplace_back(item);
}

Array::Array(const Array& other) {
    if (other.size_ == 0)
        return;
    Value* items = heap_block(other.size_);
    try {
        std::uninitialized_copy(other.begin(), other.end(), items);
    } catch (...) {
        ::operator delete(items);
        throw;
    }
    items_ = items;
    size_ = capacity_ = other.size_;
}

Array& Array::operator=(const Array& other) {
    if (this != &other)
        *this = Array(other);
    return *this;
}

Array& Array::operator=(Array&& other) noexcept {
    if (this != &other) {
        // `other` may lie among this array's items: it is taken out before they end.
        Array taken(std::move(other));
        std::swap(items_, taken.items_);
        std::swap(size_, taken.size_);
        std::swap(capacity_, taken.capacity_);
        std::swap(chunk_, taken.chunk_);
    }
    return *this;
}

void Array::release(Chunk* chunk, std::size_t holders) noexcept {
    if (chunk->holders.fetch_sub(holders, std::memory_order_acq_rel) == holders) {
        const bool mapped = chunk->mapped;
        chunk->~Chunk();
        if (mapped)
            unmap_huge_chunk(chunk);
        else
            ::operator delete(chunk);
    }
}

// The holds on chunks that ending arrays gives up, handed back together:
// nested arrays mostly lie in the same chunk, one after another, and ending
// them then changes its count once instead of once for each array.
struct Array::Releases {
    Chunk* chunk = nullptr;
    std::size_t holders = 0;
    void add(Chunk* released) noexcept {
        if (released != chunk) {
            flush();
            chunk = released;
        }
        ++holders;
    }
    void flush() noexcept {
        if (chunk != nullptr)
            release(chunk, holders);
        chunk = nullptr;
        holders = 0;
    }
};

void Array::end_items() noexcept {
    Releases releases;
    end_items(releases);
    releases.flush();
}

void Array::end_items(Releases& releases) noexcept {
    // An array that is an array's last item is ended after it in the same
    // loop, not by a call of its own: a text nested deep ends without a
    // call for each level. Its block is known before the block it lies in
    // is given back.
    Value* items = items_;
    std::size_t size = size_;
    Chunk* chunk = chunk_;
    for (;;) {
        Value* const end = items + size;
        Value* last_items = nullptr;
        std::size_t last_size = 0;
        Chunk* last_chunk = nullptr;
        for (Value* item = items; item != end; ++item) {
            if (item->type_ == Type::Array) {
                // Ended here, with the holds of this array gathered; its
                // block goes unused afterwards.
                Array& inner = item->u_.array;
                if (inner.items_ == nullptr)
                    continue;
                if (item + 1 == end) {
                    last_items = inner.items_;
                    last_size = inner.size_;
                    last_chunk = inner.chunk_;
                } else {
                    inner.end_items(releases);
                }
            } else if (item->type_ >= Type::String) {
                item->destroy();
            }
        }
        if (chunk != nullptr)
            releases.add(chunk);
        else
            ::operator delete(items);
        if (last_items == nullptr)
            return;
        items = last_items;
        size = last_size;
        chunk = last_chunk;
    }
}

Value* Array::heap_block(std::size_t n) {
    if (n > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(Value))
        throw std::length_error("json array too large");
    return static_cast<Value*>(::operator new(n * sizeof(Value)));
}

std::size_t Array::grown() const {
    return size_ + std::max<std::size_t>(size_, 1);
}

void Array::move_to(std::size_t n, Value* items) noexcept {
    std::uninitialized_move(items_, items_ + size_, items);
    if (items_ != nullptr)
        end_items();
    items_ = items;
    capacity_ = n;
    chunk_ = nullptr;
}

void Array::reserve(std::size_t n) {
    if (n > capacity_)
        move_to(n, heap_block(n));
}

void Array::shrink_to_fit() {
    if (capacity_ == size_)
        return;
    if (size_ == 0) {
        end_items();
        items_ = nullptr;
        capacity_ = 0;
        chunk_ = nullptr;
        return;
    }
    move_to(size_, heap_block(size_));
}

void Array::clear() noexcept {
    std::destroy(items_, items_ + size_);
    size_ = 0;
}

bool operator==(const Array& a, const Array& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
}

void ArrayPool::next_chunk(std::size_t bytes) {
    // The items start past the header, aligned for a Value.
    constexpr std::size_t header =
        (sizeof(Array::Chunk) + alignof(Value) - 1) / alignof(Value) * alignof(Value);
    std::size_t size = std::max(chunk_bytes_, header + bytes);
    chunk_bytes_ = std::min(chunk_bytes_ * 2, last_chunk);
    void* memory = nullptr;
    // A text that has filled this much fills many more: a chunk in huge
    // pages costs one page fault instead of one for each 4 KB.
    if (made_ >= huge_after && (memory = map_huge_chunk()) != nullptr)
        size = huge_chunk;
    const bool mapped = memory != nullptr;
    if (!mapped)
        memory = ::operator new(size);
    made_ += size;
    // The pool holds the chunk too while it carves it.
    auto* chunk = new (memory) Array::Chunk{1, mapped};
    if (chunk_ != nullptr)
        Array::release(chunk_, 1);
    chunk_ = chunk;
    free_ = static_cast<std::byte*>(memory) + header;
    free_end_ = static_cast<std::byte*>(memory) + size;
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
