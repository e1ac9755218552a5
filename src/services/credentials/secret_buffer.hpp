#pragma once
// Secrets in memory: one owner, no copies, zeroed when released.
//
// A secret (an API key read from or written to the credential store) lives in
// a SecretBuffer. It cannot be copied, a move leaves nothing behind in the
// source, and its bytes are overwritten with zeros before the storage is
// freed, so a key does not linger in freed heap memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velnara::credentials {

// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void wipe_memory(void* data, std::size_t size) noexcept;

// Overwrites every byte of the string's allocated storage (not only its
// current length) with zeros, then empties it. For secrets that arrive in
// ordinary strings, such as a command argument.
void wipe_string(std::string& text) noexcept;

class SecretBuffer {
  public:
    SecretBuffer() noexcept = default;
    // `size` zero bytes, to be filled through bytes().
    explicit SecretBuffer(std::size_t size);
    static SecretBuffer copy_of(std::string_view bytes);
    // Copies the text and wipes the given string.
    static SecretBuffer take(std::string& text);

    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    ~SecretBuffer();

    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_.get()), size_};
    }
    std::span<std::uint8_t> bytes() noexcept { return {data_.get(), size_}; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Wipes and releases the storage; the buffer is empty afterwards.
    void clear() noexcept;

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

}  // namespace velnara::credentials
