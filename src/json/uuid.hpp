#pragma once
// UUIDs: read from any of the four usual text forms, always written as the
// 36-character hyphenated lower-case form.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velnara::json {

class Uuid {
  public:
    constexpr Uuid() = default;
    explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // 32 hex digits; 8-4-4-4-12 hyphenated; that form in braces; "urn:uuid:" and that form.
    // The error names the fault (without the "UUID parsing failed: " prefix).
    [[nodiscard]] static std::expected<Uuid, std::string> parse(std::string_view text);
    // A fresh random version-4 UUID.
    static Uuid generate_v4();

    std::string to_string() const;
    // The same 36 characters without a string to hold them.
    std::array<char, 36> chars() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool is_nil() const { return bytes_ == std::array<std::uint8_t, 16>{}; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace velnara::json
