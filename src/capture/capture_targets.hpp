#pragma once
// The worker's memory of its last 16 captures, so that a later replacement
// finds the same control again. The table owns the element and range
// references; forgetting a target releases them.

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "capture/desktop/automation.hpp"
#include "json/uuid.hpp"

namespace velnara::capture {

// GetText's limit per range; a text that fills it may have been cut.
inline constexpr std::int32_t max_range_text_length = 100001;

struct CaptureTarget {
    std::string text;                  // exactly as it went into the outcome
    desktop::UiaElementPtr element;    // absent for IAccessible2 captures
    desktop::UiaTextRangePtr range;    // only for UI Automation captures
    desktop::WindowHandle window = 0;  // the foreground window at the start of the capture
    bool keys_forbidden = false;       // a terminal or an editor with its own Ctrl+C and Ctrl+V
    // The ranges after `range` whose texts were joined into `text`, one line
    // feed between two (a selection across a word processor's paragraphs).
    std::vector<desktop::UiaTextRangePtr> further_ranges{};
    // Accessibility says the text cannot be edited (page text, a document
    // view, a label): a paste would change nothing.
    bool read_only = false;
};

class CaptureTargets {
  public:
    static constexpr std::size_t capacity = 16;

    // Stores the target (replacing one under the same id) and forgets the
    // oldest ones beyond the capacity.
    void remember(const json::Uuid& id, CaptureTarget target);
    const CaptureTarget* find(const json::Uuid& id) const;
    std::size_t size() const { return targets_.size(); }
    void clear();

  private:
    std::deque<json::Uuid> order_;  // oldest first
    std::map<json::Uuid, CaptureTarget> targets_;
};

}  // namespace velnara::capture
