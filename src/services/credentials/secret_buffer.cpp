/*
 * Owns secret bytes on the heap and zeroes them before they are freed. Destruction and move
 * assignment both release through clear, which wipes size_ bytes, so size_ must match the
 * allocation whenever data_ is set.
 */
#include "services/credentials/secret_buffer.hpp"

#include <string.h>

#include <algorithm>
#include <utility>

namespace velnara::credentials {

void wipe_memory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0)
        explicit_bzero(data, size);
}

void wipe_string(std::string& text) noexcept {
    // Growing to the capacity never reallocates, and makes the whole
    // allocation part of the string so that it can be zeroed.
    text.resize(text.capacity());
    wipe_memory(text.data(), text.size());
    text.clear();
}

SecretBuffer::SecretBuffer(std::size_t size)
    : data_(size == 0 ? nullptr : std::make_unique<std::uint8_t[]>(size)), size_(size) {}

SecretBuffer SecretBuffer::copy_of(std::string_view bytes) {
    SecretBuffer buffer(bytes.size());
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(buffer.data_.get()));
    return buffer;
}

SecretBuffer SecretBuffer::take(std::string& text) {
    SecretBuffer buffer = copy_of(text);
    // Wiped only after the copy exists: if allocating it throws, the caller's text is intact.
    wipe_string(text);
    return buffer;
}

// Zeroing the source's size keeps it in step with its now null pointer.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    // Without this test, a self-move would wipe the secret.
    if (this != &other) {
        clear();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBuffer::~SecretBuffer() {
    clear();
}

void SecretBuffer::clear() noexcept {
    // Must precede reset, which frees the bytes.
    wipe_memory(data_.get(), size_);
    data_.reset();
    size_ = 0;
}

}  // namespace velnara::credentials
