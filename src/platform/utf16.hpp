#pragma once
// UTF-16 as the desktop hands out texts, and UTF-8 as the rest of the program
// keeps them. Neither direction fails: what cannot be decoded becomes U+FFFD.

#include <string>
#include <string_view>

namespace velnara::platform {

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// Bytes that are not valid UTF-8 become U+FFFD, one per maximal bad sequence.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace velnara::platform
