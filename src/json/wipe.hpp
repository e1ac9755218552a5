#pragma once
// Overwriting the texts of a document that held something secret (a key the
// pages sent), so no copy of it stays in freed memory once the document is
// dropped.

#include "json/value.hpp"

namespace velnara::json {

// Overwrites and empties every string value in `value`, however deep; member
// names are left as they are.
void wipe_strings(Value& value) noexcept;

}  // namespace velnara::json
