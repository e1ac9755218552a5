#pragma once
// A table row's description as a test name ("a drag clears the pending
// click" -> "ADragClearsThePendingClick"), so a failure names its row.

#include <cctype>
#include <string>
#include <string_view>

namespace velnara::test {

inline std::string row_name(std::string_view description) {
    std::string out;
    bool word_start = true;
    for (char ch : description) {
        const auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c)) {
            word_start = true;  // a test name holds letters, digits and underscores only
            continue;
        }
        out += word_start ? static_cast<char>(std::toupper(c)) : ch;
        word_start = false;
    }
    return out;
}

}  // namespace velnara::test
