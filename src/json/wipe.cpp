#include "json/wipe.hpp"

#include <string.h>

namespace velnara::json {

void wipe_strings(Value& value) noexcept {
    if (value.is_string()) {
        std::string& text = value.as_string();
        // Not optimised away, unlike a memset of memory about to be freed.
        explicit_bzero(text.data(), text.size());
        text.clear();
    } else if (value.is_array()) {
        for (Value& element : value.as_array())
            wipe_strings(element);
    } else if (value.is_object()) {
        for (Member& member : value.as_object())
            wipe_strings(member.value);
    }
}

}  // namespace velnara::json
