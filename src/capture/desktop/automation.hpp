#pragma once
// COM start-up and UI Automation, as the capture worker uses them. Objects are
// shared pointers: dropping the last reference is the release. A call that
// succeeds may still hand back no object (a null pointer), as COM calls can.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/desktop/types.hpp"

namespace velnara::desktop {

class UiaElement;
class UiaTextPattern;
class UiaTextRange;
class UiaTextRangeArray;
class UiaTreeWalker;

using UiaElementPtr = std::shared_ptr<UiaElement>;
using UiaTextPatternPtr = std::shared_ptr<UiaTextPattern>;
using UiaTextRangePtr = std::shared_ptr<UiaTextRange>;
using UiaTextRangeArrayPtr = std::shared_ptr<UiaTextRangeArray>;
using UiaTreeWalkerPtr = std::shared_ptr<UiaTreeWalker>;

class UiaElement {
  public:
    virtual ~UiaElement() = default;
    virtual ComResult<ProcessId> get_current_process_id() = 0;
    virtual ComResult<bool> get_current_is_password() = 0;
    // Whether the element is a terminal's screen (its role or control type says so).
    virtual ComResult<bool> get_current_is_terminal() = 0;
    // Whether the element's text is there to be read only (page text, a
    // document view, a label): nothing pasted into it would land.
    virtual ComResult<bool> get_current_is_read_only() = 0;
    // The box of the text cursor (caret) in the element's text, in screen
    // pixels; a failure when the element has none.
    virtual ComResult<Rect> get_current_caret_rectangle() = 0;
    virtual ComResult<std::u16string> get_current_name() = 0;
    virtual ComResult<Rect> get_current_bounding_rectangle() = 0;
    // GetCurrentPattern(UIA_TextPatternId) followed by QueryInterface for the
    // text pattern; success with null means the element has none.
    virtual ComResult<UiaTextPatternPtr> get_current_text_pattern() = 0;
    virtual ComResult<void> set_focus() = 0;
};

class UiaTextPattern {
  public:
    virtual ~UiaTextPattern() = default;
    virtual ComResult<UiaTextRangeArrayPtr> get_selection() = 0;
};

class UiaTextRangeArray {
  public:
    virtual ~UiaTextRangeArray() = default;
    virtual ComResult<std::int32_t> get_length() = 0;
    virtual ComResult<UiaTextRangePtr> get_element(std::int32_t index) = 0;
};

// The SAFEARRAY of GetBoundingRectangles: absent when the array cannot be read
// as doubles; otherwise left, top, width, height per rectangle.
using BoundingRectangles = std::optional<std::vector<double>>;

class UiaTextRange {
  public:
    virtual ~UiaTextRange() = default;
    virtual ComResult<std::u16string> get_text(std::int32_t max_length) = 0;
    virtual ComResult<BoundingRectangles> get_bounding_rectangles() = 0;
    virtual ComResult<void> select() = 0;
};

class UiaTreeWalker {
  public:
    virtual ~UiaTreeWalker() = default;
    // Success with null when the element has no parent.
    virtual ComResult<UiaElementPtr> get_parent_element(const UiaElementPtr& element) = 0;
};

// The IUIAutomation object of one thread.
class UiAutomation {
  public:
    virtual ~UiAutomation() = default;
    virtual ComResult<UiaElementPtr> get_focused_element() = 0;
    virtual ComResult<UiaElementPtr> element_from_point(Point point) = 0;
    virtual ComResult<UiaElementPtr> element_from_handle(WindowHandle window) = 0;
    virtual ComResult<UiaTreeWalkerPtr> get_raw_view_walker() = 0;
};

enum class Apartment : std::uint8_t { Multithreaded, SingleThreaded };

// COM on the calling thread.
class Com {
  public:
    virtual ~Com() = default;
    // CoInitializeEx: S_OK, S_FALSE (already initialised) or a failure.
    [[nodiscard]] virtual HResult co_initialize_ex(Apartment apartment) = 0;
    virtual void co_uninitialize() = 0;
    // CoCreateInstance of CUIAutomation for IUIAutomation, context CLSCTX_ALL.
    virtual ComResult<std::shared_ptr<UiAutomation>> create_ui_automation() = 0;
};

// Owns a thread's COM initialisation: uninitialises when it goes, which must
// be after every object obtained on the thread has been released.
class ComApartmentScope {
  public:
    explicit ComApartmentScope(Com& com) : com_(com) {}
    ~ComApartmentScope() { com_.co_uninitialize(); }
    ComApartmentScope(const ComApartmentScope&) = delete;
    ComApartmentScope& operator=(const ComApartmentScope&) = delete;

  private:
    Com& com_;
};

}  // namespace velnara::desktop
