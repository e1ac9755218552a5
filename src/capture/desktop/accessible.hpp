#pragma once
// Active Accessibility objects and the IAccessible2 text interface, as the
// IAccessible2 capture helper walks them: the root object of a window, an
// object's state, its children, the service query that finds its text
// interface, and the selections, character extents and text of that
// interface. Objects are shared pointers: dropping the last reference is the
// release. A call that succeeds may still hand back no object.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "capture/desktop/types.hpp"

namespace velnara::desktop {

class Accessible;
class AccessibleText;
class Dispatch;
class ServiceProvider;

using AccessiblePtr = std::shared_ptr<Accessible>;
using AccessibleTextPtr = std::shared_ptr<AccessibleText>;
using DispatchPtr = std::shared_ptr<Dispatch>;
using ServiceProviderPtr = std::shared_ptr<ServiceProvider>;

// The objects of a window that AccessibleObjectFromWindow hands out.
namespace object_id {
inline constexpr std::int32_t window = 0;   // OBJID_WINDOW
inline constexpr std::int32_t client = -4;  // OBJID_CLIENT
}  // namespace object_id

// The object itself rather than one of its simple children.
inline constexpr std::int32_t childid_self = 0;

namespace accessible_state {
inline constexpr std::uint32_t system_protected = 0x2000'0000u;  // STATE_SYSTEM_PROTECTED
}  // namespace accessible_state

enum class Ia2CoordinateType : std::uint8_t { ScreenRelative = 0, ParentRelative = 1 };

// A VARIANT as these calls use it: empty, a 32-bit integer (a simple child id
// or a state), or an object (which may be null).
struct Variant {
    enum class Type : std::uint8_t { Empty, I4, Dispatch };
    Type type = Type::Empty;
    std::int32_t i4 = 0;
    DispatchPtr dispatch;
};

// VariantClear: releases the object the variant holds and leaves it empty.
inline void variant_clear(Variant& variant) {
    variant = Variant{};
}

// VariantToInt32: an empty variant is 0, an object is a type mismatch.
inline ComResult<std::int32_t> variant_to_int32(const Variant& variant) {
    switch (variant.type) {
        case Variant::Type::Empty:
            return 0;
        case Variant::Type::I4:
            return variant.i4;
        case Variant::Type::Dispatch:
            break;
    }
    return std::unexpected(HResult{0x8002'0005u});  // DISP_E_TYPEMISMATCH
}

// An IDispatch child as AccessibleChildren hands it out.
class Dispatch {
  public:
    virtual ~Dispatch() = default;
    // QueryInterface for IAccessible.
    virtual ComResult<AccessiblePtr> query_accessible() = 0;
};

class ServiceProvider {
  public:
    virtual ~ServiceProvider() = default;
    // QueryService(IID_IAccessible, IID_IAccessibleText); success with null
    // when the object has no text interface.
    virtual ComResult<AccessibleTextPtr> query_service_accessible_text() = 0;
};

class Accessible {
  public:
    virtual ~Accessible() = default;
    // QueryInterface for IServiceProvider.
    virtual ComResult<ServiceProviderPtr> query_service_provider() = 0;
    // get_accState for a child id (childid_self for the object itself).
    virtual ComResult<Variant> get_acc_state(std::int32_t child) = 0;
    virtual ComResult<std::int32_t> get_acc_child_count() = 0;
};

struct CharacterExtents {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct TextOffsets {
    std::int32_t start = 0;
    std::int32_t end = 0;
};

// IAccessibleText. Offsets count the characters of the object's text.
class AccessibleText {
  public:
    virtual ~AccessibleText() = default;
    virtual ComResult<std::int32_t> get_n_selections() = 0;
    virtual ComResult<TextOffsets> get_selection(std::int32_t index) = 0;
    virtual ComResult<std::int32_t> get_n_characters() = 0;
    virtual ComResult<CharacterExtents> get_character_extents(std::int32_t offset,
                                                              Ia2CoordinateType coordinates) = 0;
    // The BSTR's units (SysStringLen of them); absent for a null BSTR. The
    // string is freed by the layer behind this call.
    virtual ComResult<std::optional<std::u16string>> get_text(std::int32_t start,
                                                              std::int32_t end) = 0;
};

// The oleacc entry points.
class Accessibility {
  public:
    virtual ~Accessibility() = default;
    // AccessibleObjectFromWindow(window, object, IID_IAccessible).
    virtual ComResult<AccessiblePtr> accessible_object_from_window(WindowHandle window,
                                                                   std::int32_t object) = 0;
    // AccessibleChildren(container, start, children.size(), children, &obtained):
    // fills the first `obtained` entries and returns that number.
    virtual ComResult<std::int32_t> accessible_children(const AccessiblePtr& container,
                                                        std::int32_t start,
                                                        std::span<Variant> children) = 0;
};

}  // namespace velnara::desktop
