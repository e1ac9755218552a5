#pragma once
// The simulated desktop's Active Accessibility side: trees of accessible
// objects per window, some of which offer the IAccessible2 text interface
// with their selections and character positions. It belongs to a SimDesktop
// (which hands it out in its Platform), and its calls take part in the
// desktop's failure rules and call counts like every other call.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/desktop/accessible.hpp"
#include "capture/desktop/sim/script.hpp"

namespace velnara::desktop::sim {

class SimDesktop;

class SimAccessibility final : public Accessibility {
  public:
    explicit SimAccessibility(SimDesktop& desktop);

    // Adds the object, or replaces the one with the same id (keeping its place).
    void add(const AccessibleSpec& spec);
    void remove(const std::string& id);
    void set_selections(const std::string& id, std::vector<Ia2SelectionSpec> selections);
    void set_text_units(const std::string& id, std::u16string text);
    void set_state(const std::string& id, std::uint32_t state);

    ComResult<AccessiblePtr> accessible_object_from_window(WindowHandle window,
                                                           std::int32_t object) override;
    ComResult<std::int32_t> accessible_children(const AccessiblePtr& container, std::int32_t start,
                                                std::span<Variant> children) override;

  private:
    friend class SimAccessibleObject;
    friend class SimAccessibleDispatch;
    friend class SimServiceProvider;
    friend class SimAccessibleText;

    struct Object {
        std::string parent;  // empty for a root
        WindowHandle window = 0;
        AccessibleRoot root = AccessibleRoot::Client;
        std::uint32_t state = 0;
        std::optional<std::u16string> text;
        std::vector<Ia2SelectionSpec> selections;
        CharacterBoxSpec box;
        std::int32_t child_ids = 0;
    };

    // The desktop's failure rules for this call; never called with mutex_ held.
    std::optional<std::uint32_t> enter(Call call, const std::string& target);
    const Object* find_locked(const std::string& id) const;
    std::vector<std::string> object_children_locked(const std::string& id) const;

    SimDesktop& desktop_;
    mutable std::mutex mutex_;  // guards order_ and objects_
    std::vector<std::string> order_;
    std::map<std::string, Object> objects_;
};

}  // namespace velnara::desktop::sim
