/*
 * Plays the accessibility side of the simulated desktop from a table of scripted objects. A client
 * gets from a window to its root object, from there to children through a dispatch, and through a
 * service provider to the text interface. The objects handed out hold just the desktop and an id,
 * so they look up the current table entry instead of keeping a copy. Calls that a failure can be
 * put on go through enter() first and take mutex_ only afterwards, so the table is not locked
 * while enter() runs.
 */
#include "capture/desktop/sim/sim_accessible.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "platform/utf16.hpp"

namespace velnara::desktop::sim {
namespace {

// Reported when an id no longer leads to a usable entry, for instance after remove() while a
// client still holds the object.
constexpr HResult co_e_objnotconnected{0x8004'01FDu};

// Saturates at the 32-bit limits, so a far-off coordinate does not wrap round to the other side.
std::int32_t clamp_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// ---- the objects handed out ----

class SimAccessibleText final : public AccessibleText {
  public:
    SimAccessibleText(std::shared_ptr<SimDesktop> desktop, std::string id)
        : desktop_(std::move(desktop)), id_(std::move(id)) {}

    ComResult<std::int32_t> get_n_selections() override {
        auto& a = desktop_->accessibility();
        // An empty result from enter() means the call goes ahead; a code ends it before the table
        // is read.
        if (auto code = a.enter(Call::Ia2GetNSelections, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(a.mutex_);
        const auto* o = text_object_locked(a);
        if (!o)
            return std::unexpected(co_e_objnotconnected);
        return static_cast<std::int32_t>(o->selections.size());
    }
    ComResult<TextOffsets> get_selection(std::int32_t index) override {
        auto& a = desktop_->accessibility();
        if (auto code = a.enter(Call::Ia2GetSelection, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(a.mutex_);
        const auto* o = text_object_locked(a);
        if (!o)
            return std::unexpected(co_e_objnotconnected);
        // With one selection, index 0 is accepted and index 1 is refused. Only the index is
        // checked: the offsets go out as stored, even when they lie outside the text.
        if (index < 0 || static_cast<std::size_t>(index) >= o->selections.size()) {
            return std::unexpected(hresult::e_invalid_arg);
        }
        const Ia2SelectionSpec& s = o->selections[static_cast<std::size_t>(index)];
        return TextOffsets{s.start, s.end};
    }
    ComResult<std::int32_t> get_n_characters() override {
        auto& a = desktop_->accessibility();
        if (auto code = a.enter(Call::Ia2GetNCharacters, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(a.mutex_);
        const auto* o = text_object_locked(a);
        if (!o)
            return std::unexpected(co_e_objnotconnected);
        // Counts UTF-16 units, so a character outside the basic plane counts as two.
        return static_cast<std::int32_t>(o->text->size());
    }
    ComResult<CharacterExtents> get_character_extents(std::int32_t offset,
                                                      Ia2CoordinateType) override {
        auto& a = desktop_->accessibility();
        if (auto code = a.enter(Call::Ia2GetCharacterExtents, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(a.mutex_);
        const auto* o = text_object_locked(a);
        if (!o)
            return std::unexpected(co_e_objnotconnected);
        // The offset must name an existing character, so one equal to the length is refused,
        // although get_text accepts that value as its end.
        if (offset < 0 || static_cast<std::size_t>(offset) >= o->text->size()) {
            return std::unexpected(hresult::e_invalid_arg);
        }
        // With a box at x 10 and width 8, offset 3 gives 10 + 3 * 8 = 34. The sum is made in 64
        // bits because the product of two 32-bit values can overflow 32 bits.
        const std::int64_t x = std::int64_t{o->box.x} + std::int64_t{offset} * o->box.width;
        return CharacterExtents{clamp_i32(x), o->box.y, o->box.width, o->box.height};
    }
    ComResult<std::optional<std::u16string>> get_text(std::int32_t start,
                                                      std::int32_t end) override {
        auto& a = desktop_->accessibility();
        if (auto code = a.enter(Call::Ia2GetText, id_)) {
            // A scripted success code stands for a call that succeeds but yields nothing, which
            // the caller sees as an empty optional and not as an error.
            if (HResult{*code}.succeeded())
                return std::optional<std::u16string>{};  // a null string
            return std::unexpected(HResult{*code});
        }
        std::lock_guard lock(a.mutex_);
        const auto* o = text_object_locked(a);
        if (!o)
            return std::unexpected(co_e_objnotconnected);
        // The end is exclusive and may equal the length: on "hello world", 0 to 5 gives "hello"
        // and 6 to 11 gives "world". Equal offsets give an empty string, which is distinct from
        // the null one above. The first two tests also rule out a negative end before it is cast.
        if (start < 0 || start > end || static_cast<std::size_t>(end) > o->text->size()) {
            return std::unexpected(hresult::e_invalid_arg);
        }
        return std::optional<std::u16string>(o->text->substr(
            static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }

  private:
    // The caller must hold mutex_ and use the pointer only while holding it, since add() and
    // remove() change the table. An entry without text counts as missing; one with an empty text
    // does not.
    const SimAccessibility::Object* text_object_locked(const SimAccessibility& a) const {
        const auto* o = a.find_locked(id_);
        return o && o->text ? o : nullptr;
    }
    // Shared ownership keeps the desktop, and with it the table, alive for as long as a client
    // holds this object.
    std::shared_ptr<SimDesktop> desktop_;
    std::string id_;
};

class SimServiceProvider final : public ServiceProvider {
  public:
    SimServiceProvider(std::shared_ptr<SimDesktop> desktop, std::string id)
        : desktop_(std::move(desktop)), id_(std::move(id)) {}

    ComResult<AccessibleTextPtr> query_service_accessible_text() override {
        auto& a = desktop_->accessibility();
        if (auto code = a.enter(Call::QueryService, id_)) {
            // As with a null string, a success code gives a null pointer without an error.
            if (HResult{*code}.succeeded())
                return AccessibleTextPtr{};
            return std::unexpected(HResult{*code});
        }
        std::lock_guard lock(a.mutex_);
        const auto* o = a.find_locked(id_);
        // The order of the two checks separates the cases: a removed object is disconnected, while
        // an existing one without text lacks the interface.
        if (!o)
            return std::unexpected(co_e_objnotconnected);
        if (!o->text)
            return std::unexpected(hresult::e_nointerface);
        return std::make_shared<SimAccessibleText>(desktop_, id_);
    }

  private:
    std::shared_ptr<SimDesktop> desktop_;
    std::string id_;
};

class SimAccessibleObject final : public Accessible {
  public:
    SimAccessibleObject(std::shared_ptr<SimDesktop> desktop, std::string id)
        : desktop_(std::move(desktop)), id_(std::move(id)) {}
    // Lets accessible_children find the table entry behind a container that a client passes back.
    const std::string& id() const { return id_; }

    ComResult<ServiceProviderPtr> query_service_provider() override {
        auto& a = desktop_->accessibility();
        if (auto code = a.enter(Call::QueryServiceProvider, id_)) {
            if (HResult{*code}.succeeded())
                return ServiceProviderPtr{};
            return std::unexpected(HResult{*code});
        }
        std::lock_guard lock(a.mutex_);
        if (!a.find_locked(id_))
            return std::unexpected(co_e_objnotconnected);
        return std::make_shared<SimServiceProvider>(desktop_, id_);
    }
    ComResult<Variant> get_acc_state(std::int32_t child) override {
        auto& a = desktop_->accessibility();
        if (auto code = a.enter(Call::GetAccState, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(a.mutex_);
        const auto* o = a.find_locked(id_);
        if (!o)
            return std::unexpected(co_e_objnotconnected);
        // Simple children have no state of their own in the table, so only the object itself can
        // be asked.
        if (child != childid_self)
            return std::unexpected(hresult::e_invalid_arg);
        // The cast keeps the bit pattern: state 0x80000000 comes out as a negative number with the
        // same bits.
        return Variant{Variant::Type::I4, static_cast<std::int32_t>(o->state), nullptr};
    }
    ComResult<std::int32_t> get_acc_child_count() override {
        auto& a = desktop_->accessibility();
        if (auto code = a.enter(Call::GetAccChildCount, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(a.mutex_);
        const auto* o = a.find_locked(id_);
        if (!o)
            return std::unexpected(co_e_objnotconnected);
        // Must agree with the total in accessible_children: 2 simple children and 3 child objects
        // make 5.
        return o->child_ids + static_cast<std::int32_t>(a.object_children_locked(id_).size());
    }

  private:
    std::shared_ptr<SimDesktop> desktop_;
    std::string id_;
};

// The form in which a child object appears in a children array; the client has to query it before
// it can use the child.
class SimAccessibleDispatch final : public Dispatch {
  public:
    SimAccessibleDispatch(std::shared_ptr<SimDesktop> desktop, std::string id)
        : desktop_(std::move(desktop)), id_(std::move(id)) {}

    ComResult<AccessiblePtr> query_accessible() override {
        auto& a = desktop_->accessibility();
        if (auto code = a.enter(Call::QueryAccessible, id_)) {
            if (HResult{*code}.succeeded())
                return AccessiblePtr{};
            return std::unexpected(HResult{*code});
        }
        // The table is not consulted here, so a child removed in the meantime still yields an
        // object, whose own calls then report it as disconnected.
        return std::make_shared<SimAccessibleObject>(desktop_, id_);
    }

  private:
    std::shared_ptr<SimDesktop> desktop_;
    std::string id_;
};

// ---- the entry points ----

SimAccessibility::SimAccessibility(SimDesktop& desktop) : desktop_(desktop) {}

// Adds an entry or replaces the whole entry of the same id; objects already handed out for that id
// then see the new data.
void SimAccessibility::add(const AccessibleSpec& spec) {
    Object o;
    // An empty parent marks a root object and window 0 stands for no window;
    // accessible_object_from_window relies on the first.
    o.parent = spec.parent.value_or("");
    o.window = spec.window.value_or(0);
    o.root = spec.object;
    o.state = spec.state;
    if (spec.text)
        o.text = platform::utf8_to_utf16(*spec.text);
    o.selections = spec.selections;
    o.box = spec.character_box;
    o.child_ids = spec.child_ids;
    std::lock_guard lock(mutex_);
    // A replaced id keeps its old place, so the order of children does not change and no id is
    // listed twice.
    if (!objects_.contains(spec.id))
        order_.push_back(spec.id);
    objects_[spec.id] = std::move(o);
}

void SimAccessibility::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    objects_.erase(id);
    // Both containers must hold the same ids, because the loops over order_ use at(), which throws
    // on a missing one. Children of the removed object stay in the table and still name it as
    // their parent.
    std::erase(order_, id);
}

void SimAccessibility::set_selections(const std::string& id,
                                      std::vector<Ia2SelectionSpec> selections) {
    std::lock_guard lock(mutex_);
    // An unknown id is ignored without a report. The offsets are not compared with the text, so a
    // test can store invalid ones.
    if (auto it = objects_.find(id); it != objects_.end())
        it->second.selections = std::move(selections);
}

// Takes UTF-16 units directly, which allows text that valid UTF-8 cannot express, such as a lone
// surrogate. An object that had no text offers the text interface from here on.
void SimAccessibility::set_text_units(const std::string& id, std::u16string text) {
    std::lock_guard lock(mutex_);
    if (auto it = objects_.find(id); it != objects_.end())
        it->second.text = std::move(text);
}

void SimAccessibility::set_state(const std::string& id, std::uint32_t state) {
    std::lock_guard lock(mutex_);
    if (auto it = objects_.find(id); it != objects_.end())
        it->second.state = state;
}

ComResult<AccessiblePtr> SimAccessibility::accessible_object_from_window(WindowHandle window,
                                                                         std::int32_t object) {
    // A failure's target for this call is the window handle written in decimal.
    if (auto code = enter(Call::AccessibleObjectFromWindow, std::to_string(window))) {
        if (HResult{*code}.succeeded())
            return AccessiblePtr{};
        return std::unexpected(HResult{*code});
    }
    // Any object id other than the window one is treated as a request for the client object.
    const AccessibleRoot wanted =
        object == object_id::window ? AccessibleRoot::Window : AccessibleRoot::Client;
    std::lock_guard lock(mutex_);
    for (const std::string& id : order_) {
        const Object& o = objects_.at(id);
        // An object with a parent is passed over even if it names this window. If several roots
        // match, the one added first wins.
        if (o.parent.empty() && o.window == window && o.root == wanted) {
            // shared_from_this() needs a desktop that is already owned by a shared_ptr; otherwise
            // it throws.
            return std::make_shared<SimAccessibleObject>(desktop_.shared_from_this(), id);
        }
    }
    return std::unexpected(hresult::e_fail);
}

ComResult<std::int32_t> SimAccessibility::accessible_children(const AccessiblePtr& container,
                                                              std::int32_t start,
                                                              std::span<Variant> children) {
    // A null container or another implementation of Accessible ends up here as null. This comes
    // before enter(), which needs the id as its target.
    const auto* sim = dynamic_cast<const SimAccessibleObject*>(container.get());
    if (!sim)
        return std::unexpected(hresult::e_invalid_arg);
    if (auto code = enter(Call::AccessibleChildren, sim->id()))
        return std::unexpected(HResult{*code});
    std::lock_guard lock(mutex_);
    const Object* o = find_locked(sim->id());
    if (!o)
        return std::unexpected(co_e_objnotconnected);
    if (start < 0)
        return std::unexpected(hresult::e_invalid_arg);
    const std::vector<std::string> objects = object_children_locked(sim->id());
    // Positions run over the simple children first and then the child objects in the order they
    // were added.
    const std::size_t total = static_cast<std::size_t>(o->child_ids) + objects.size();
    std::int32_t obtained = 0;
    // Stops at the last child or when the span is full; a start past the end obtains 0. With 2
    // simple children, objects a and b, start 1 and room for 2, the slots get child id 2 and then
    // a.
    for (std::size_t i = static_cast<std::size_t>(start);
         i < total && static_cast<std::size_t>(obtained) < children.size(); ++i) {
        Variant& slot = children[static_cast<std::size_t>(obtained++)];
        if (i < static_cast<std::size_t>(o->child_ids)) {
            // Child ids start at 1 because 0 means the object itself.
            slot = Variant{Variant::Type::I4, static_cast<std::int32_t>(i + 1), nullptr};
        } else {
            const std::string& child = objects[i - static_cast<std::size_t>(o->child_ids)];
            slot = Variant{
                Variant::Type::Dispatch, 0,
                std::make_shared<SimAccessibleDispatch>(desktop_.shared_from_this(), child)};
        }
    }
    return obtained;
}

// Must be called without mutex_ held, as the callers here do.
std::optional<std::uint32_t> SimAccessibility::enter(Call call, const std::string& target) {
    return desktop_.enter(call, target);
}

// The caller holds mutex_, and the pointer is good only until the entry is erased.
const SimAccessibility::Object* SimAccessibility::find_locked(const std::string& id) const {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

// Needs mutex_ held. Returns copies of the ids of direct children only, by scanning the whole
// table; grandchildren are not included.
std::vector<std::string> SimAccessibility::object_children_locked(const std::string& id) const {
    std::vector<std::string> out;
    for (const std::string& child : order_) {
        if (objects_.at(child).parent == id)
            out.push_back(child);
    }
    return out;
}

}  // namespace velnara::desktop::sim
