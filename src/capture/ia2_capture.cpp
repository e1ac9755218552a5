#include "capture/ia2_capture.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <tuple>
#include <utility>

#include "capture/capture_failures.hpp"
#include "capture/capture_rules.hpp"
#include "capture/foreground.hpp"
#include "platform/utf16.hpp"
#include "text/text_rules.hpp"

namespace velnara::capture {
namespace {

using domain::AnchorRect;

bool intersects(const AnchorRect& a, const AnchorRect& b) {
    return a.left < b.right && a.top < b.bottom && a.right > b.left && a.bottom > b.top;
}

// A character's box, when the call succeeded and the box is not empty.
std::optional<AnchorRect> character_box(
    const desktop::ComResult<desktop::CharacterExtents>& extents) {
    if (!extents)
        return std::nullopt;
    const AnchorRect box{extents->x, extents->y, saturating_add(extents->x, extents->width),
                         saturating_add(extents->y, extents->height)};
    if (box.right <= box.left || box.bottom <= box.top)
        return std::nullopt;
    return box;
}

unsigned __int128 squared_distance(const AnchorRect& rect, desktop::Point cursor) {
    const auto axis = [](std::int64_t v, std::int64_t low,
                         std::int64_t high_exclusive) -> std::int64_t {
        const std::int64_t last = high_exclusive - 1;
        if (v < low)
            return low - v;
        if (v > last)
            return v - last;
        return 0;
    };
    const std::int64_t dx = axis(cursor.x, rect.left, rect.right);
    const std::int64_t dy = axis(cursor.y, rect.top, rect.bottom);
    return static_cast<unsigned __int128>(dx) * static_cast<unsigned __int128>(dx) +
           static_cast<unsigned __int128>(dy) * static_cast<unsigned __int128>(dy);
}

}  // namespace

Ia2Request make_ia2_request(const CaptureRequest& request, desktop::WindowHandle window,
                            desktop::ProcessId process_id, std::optional<desktop::Point> cursor,
                            Ia2BusyFlag busy) {
    Ia2Request out;
    static_cast<CaptureRequest&>(out) = request;
    out.wait_time = request.automatic ? ia2_wait_automatic : ia2_wait_manual;
    out.window = window;
    out.process_id = process_id;
    out.cursor_known = cursor.has_value();
    if (cursor) {
        out.cursor_x = cursor->x;
        out.cursor_y = cursor->y;
    }
    out.busy = std::move(busy);
    return out;
}

std::optional<AnchorRect> gesture_rectangle(const MouseGesture& gesture) {
    switch (gesture.kind) {
        case MouseGestureKind::DoubleClick:
            return AnchorRect{gesture.end_x, gesture.end_y, saturating_add(gesture.end_x, 1),
                              saturating_add(gesture.end_y, 1)};
        case MouseGestureKind::Drag:
            return AnchorRect{std::min(gesture.start_x, gesture.end_x),
                              std::min(gesture.start_y, gesture.end_y),
                              saturating_add(std::max(gesture.start_x, gesture.end_x), 1),
                              saturating_add(std::max(gesture.start_y, gesture.end_y), 1)};
        case MouseGestureKind::None:
            break;
    }
    return std::nullopt;
}

std::size_t choose_selection_candidate(std::span<const AccessibleTextSelection> candidates,
                                       const std::optional<AnchorRect>& gesture_rect,
                                       std::optional<desktop::Point> cursor) {
    const auto key = [&](const AccessibleTextSelection& c) {
        const int misses_gesture = gesture_rect && !intersects(c.rect, *gesture_rect) ? 1 : 0;
        const unsigned __int128 distance = cursor ? squared_distance(c.rect, *cursor) : 0;
        return std::make_tuple(misses_gesture, distance, -c.length, c.ordinal);
    };
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        if (key(candidates[i]) < key(candidates[best]))
            best = i;
    }
    return best;
}

std::string strip_object_replacement_chars(std::string_view text) {
    static constexpr std::string_view object_replacement = "\xEF\xBF\xBC";  // U+FFFC in UTF-8
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, object_replacement.size()) == object_replacement) {
            i += object_replacement.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::vector<desktop::Variant> make_variant_array(std::size_t n) {
    return std::vector<desktop::Variant>(n);
}

std::vector<desktop::AccessiblePtr> collect_accessible_children(
    std::span<const desktop::Variant> children) {
    std::vector<desktop::AccessiblePtr> out;
    for (const desktop::Variant& child : children) {
        if (child.type != desktop::Variant::Type::Dispatch || !child.dispatch)
            continue;
        if (auto accessible = child.dispatch->query_accessible(); accessible && *accessible) {
            out.push_back(std::move(*accessible));
        }
    }
    return out;
}

// Records an access refusal among the calls of one capture: it decides the
// failure when nothing usable is found.
struct AccessNote {
    bool denied = false;
    template <class R>
    void operator()(const R& result) {
        if (!result && result.error() == desktop::hresult::e_access_denied)
            denied = true;
    }
};

// The root of the walk: the window's client object, else the window object.
desktop::AccessiblePtr find_root(desktop::Accessibility& accessibility,
                                 desktop::WindowHandle window, AccessNote& note) {
    for (const std::int32_t object : {desktop::object_id::client, desktop::object_id::window}) {
        auto found = accessibility.accessible_object_from_window(window, object);
        note(found);
        if (found && *found)
            return std::move(*found);
    }
    return nullptr;
}

// The breadth-first walk over the accessible tree for selected text, within
// the object, range and time limits; what it saw decides the failure.
class Ia2Walk {
  public:
    Ia2Walk(const desktop::Desktop& platform, const Ia2Request& request,
            std::optional<AnchorRect> gesture_rect, AccessNote& note)
        : platform_(platform), request_(request), gesture_rect_(gesture_rect), note_(note) {}

    // Walks from `root`; false when the time ran out.
    bool run(desktop::AccessiblePtr root, std::chrono::steady_clock::time_point deadline) {
        queue_.push_back(std::move(root));
        while (!queue_.empty() && !over_) {
            desktop::AccessiblePtr object = std::move(queue_.front());
            queue_.pop_front();
            if (platform_.clock->steady_now() >= deadline)
                return false;
            if (examined_ >= max_walk_objects)
                break;
            const bool skip_children = examine(object);
            if (over_ || skip_children)
                continue;
            queue_children(object);
        }
        queue_.clear();
        return true;
    }

    std::vector<AccessibleTextSelection>& candidates() { return candidates_; }

    // The failure when no candidate was found, the most telling first.
    domain::SelectionUnavailable failure() const {
        if (note_.denied)
            return access_denied_failure();
        if (protected_field_)
            return protected_field_failure();
        if (too_long_)
            return selection_too_long_failure();
        if (missing_bounds_)
            return missing_bounds_failure();
        if (offered_text_)
            return ia2_empty_selection_failure();
        return no_text_pattern_error();
    }

  private:
    // Reads the object's selections, if it offers text; true when its
    // children are to be left out (access refused, a protected field, no
    // character count).
    bool examine(const desktop::AccessiblePtr& object) {
        desktop::AccessibleTextPtr text;
        auto provider = object->query_service_provider();
        note_(provider);
        if (provider && *provider) {
            auto service = (*provider)->query_service_accessible_text();
            note_(service);
            if (service)
                text = std::move(*service);
        }
        ++examined_;
        if (!text)
            return false;

        offered_text_ = true;
        auto selections = text->get_n_selections();
        note_(selections);
        if (!selections || *selections <= 0)
            return false;
        auto state = object->get_acc_state(desktop::childid_self);
        note_(state);
        bool skip_children = false;
        if (!state && state.error() == desktop::hresult::e_access_denied) {
            skip_children = true;
        } else if (state) {
            auto bits = desktop::variant_to_int32(*state);
            if (bits && (static_cast<std::uint32_t>(*bits) &
                         desktop::accessible_state::system_protected) != 0) {
                protected_field_ = true;
                skip_children = true;
            }
        }
        if (skip_children)
            return true;
        auto count = text->get_n_characters();
        note_(count);
        if (!count)
            return true;
        for (std::int32_t i = 0; i < *selections; ++i) {
            if (ranges_examined_ == max_walk_ranges) {
                over_ = true;
                break;
            }
            if (take_range(text, i, *count))
                break;
        }
        return false;
    }

    // Range `i` of `text` as a candidate; true when it ends the walk (the
    // gesture went over it: the one the user meant).
    bool take_range(const desktop::AccessibleTextPtr& text, std::int32_t i,
                    std::int32_t characters) {
        const std::size_t ordinal = ranges_examined_++;
        auto offsets = text->get_selection(i);
        note_(offsets);
        if (!offsets)
            return false;
        const std::int32_t start = offsets->start;
        const std::int32_t end = offsets->end;
        if (start < 0 || start >= end || end > characters)
            return false;
        const std::int64_t length = std::int64_t{end} - start;
        if (static_cast<std::uint64_t>(length) > request_.max_selection_characters) {
            too_long_ = true;
            return false;
        }
        const auto first = character_box(
            text->get_character_extents(start, desktop::Ia2CoordinateType::ScreenRelative));
        const auto last = character_box(
            text->get_character_extents(end - 1, desktop::Ia2CoordinateType::ScreenRelative));
        std::optional<AnchorRect> rect;
        if (first && last) {
            rect = merge_rects(*first, *last);
        } else {
            rect = first ? first : last;
        }
        if (!rect) {
            missing_bounds_ = true;
            return false;
        }
        candidates_.push_back(AccessibleTextSelection{text, *rect, length, ordinal, start, end});
        if (gesture_rect_ && intersects(*rect, *gesture_rect_)) {
            over_ = true;
            return true;
        }
        return false;
    }

    // Queues the object's children. The child quota counts the objects still
    // queued, so the queue never holds more than the walk may still examine.
    void queue_children(const desktop::AccessiblePtr& object) {
        const std::size_t committed = examined_ + queue_.size();
        const std::size_t quota = committed >= max_walk_objects ? 0 : max_walk_objects - committed;
        if (quota == 0)
            return;
        auto count = object->get_acc_child_count();
        note_(count);
        if (!count || *count <= 0)
            return;
        const std::size_t n = std::min(static_cast<std::size_t>(*count), quota);
        std::vector<desktop::Variant> children = make_variant_array(n);
        auto obtained = platform_.accessibility->accessible_children(object, 0, children);
        note_(obtained);
        if (obtained) {
            const std::size_t usable =
                std::min(static_cast<std::size_t>(std::max(*obtained, 0)), n);
            for (desktop::AccessiblePtr& child :
                 collect_accessible_children(std::span(children).first(usable))) {
                queue_.push_back(std::move(child));
            }
        }
        for (desktop::Variant& child : children)
            desktop::variant_clear(child);
    }

    const desktop::Desktop& platform_;
    const Ia2Request& request_;
    const std::optional<AnchorRect> gesture_rect_;
    AccessNote& note_;
    std::deque<desktop::AccessiblePtr> queue_;
    std::vector<AccessibleTextSelection> candidates_;
    bool protected_field_ = false;
    bool too_long_ = false;
    bool missing_bounds_ = false;
    bool offered_text_ = false;
    bool over_ = false;  // the range limit was reached, or the gesture's range found
    std::size_t examined_ = 0;
    std::size_t ranges_examined_ = 0;
};

// The chosen range's text, checked again as the user will get it.
Ia2Result read_chosen_text(AccessibleTextSelection chosen, const Ia2Request& request) {
    auto units = chosen.text->get_text(chosen.start, chosen.end);
    if (!units) {
        if (units.error() == desktop::hresult::e_access_denied)
            return std::unexpected(access_denied_failure());
        return std::unexpected(no_text_pattern_error());
    }
    std::string text =
        strip_object_replacement_chars(platform::utf16_to_utf8(units->value_or(std::u16string{})));
    chosen.text.reset();
    if (text::is_blank(text))
        return std::unexpected(ia2_empty_selection_failure());
    if (text::count_code_points(text) > request.max_selection_characters) {
        return std::unexpected(selection_too_long_failure());
    }
    return Ia2Text{std::move(text), chosen.rect};
}

Ia2Result ia2_capture_worker(const desktop::Desktop& platform, desktop::WindowHandle target_window,
                             desktop::ProcessId target_process_id, const Ia2Request& request,
                             std::optional<desktop::Point> cursor,
                             std::chrono::nanoseconds wait_time) {
    const auto deadline = platform.clock->steady_now() + wait_time;

    if (platform.com->co_initialize_ex(desktop::Apartment::SingleThreaded).failed()) {
        return std::unexpected(access_denied_failure());
    }
    // Declared before every COM object, so that it goes after all of them.
    desktop::ComApartmentScope apartment(*platform.com);

    const auto target_in_front = [&] {
        auto foreground = foreground_application(*platform.windows);
        return foreground && foreground->window == target_window &&
               foreground->process_id == target_process_id;
    };
    if (!target_in_front())
        return std::unexpected(ia2_stale_target_failure());

    AccessNote note;
    desktop::AccessiblePtr root = find_root(*platform.accessibility, target_window, note);
    if (!root)
        return std::unexpected(note.denied ? access_denied_failure() : no_text_pattern_error());

    const std::optional<AnchorRect> gesture_rect = gesture_rectangle(request.gesture);
    Ia2Walk walk(platform, request, gesture_rect, note);
    if (!walk.run(std::move(root), deadline))
        return std::unexpected(capture_timed_out_failure());
    std::vector<AccessibleTextSelection>& candidates = walk.candidates();
    if (candidates.empty())
        return std::unexpected(walk.failure());

    const std::size_t best = choose_selection_candidate(candidates, gesture_rect, cursor);
    AccessibleTextSelection chosen = std::move(candidates[best]);
    candidates.clear();

    if (!target_in_front())
        return std::unexpected(ia2_stale_target_failure());
    Ia2Result text = read_chosen_text(std::move(chosen), request);
    if (!text)
        return text;
    if (!target_in_front())
        return std::unexpected(ia2_stale_target_failure());
    return text;
}

void ia2_thread_main(const desktop::Desktop& platform, const Ia2Request& request,
                     ReplySender<Ia2Reply> reply) {
    Ia2Reply result = Ia2Aborted{};
    try {
        std::optional<desktop::Point> cursor;
        if (request.cursor_known)
            cursor = desktop::Point{request.cursor_x, request.cursor_y};
        result = ia2_capture_worker(platform, request.window, request.process_id, request, cursor,
                                    request.wait_time);
    } catch (...) {
        // An abnormal stop: the reply says so, and the flag is still cleared.
    }
    request.busy->store(false);
    (void)reply.send(std::move(result));
}

Ia2Result run_ia2_step(const desktop::Desktop& platform, const Ia2Request& request) {
    bool idle = false;
    if (!request.busy->compare_exchange_strong(idle, true))
        return std::unexpected(capture_timed_out_failure());
    auto [sender, receiver] = make_reply_channel<Ia2Reply>();
    auto thread = platform.threads->start_thread(
        ia2_capture_thread_name,
        [platform, request, sender = std::move(sender)](std::stop_token) mutable {
            ia2_thread_main(platform, request, std::move(sender));
        });
    if (!thread) {
        request.busy->store(false);
        return std::unexpected(access_denied_failure());
    }
    // Never joined: a helper that answers too late finishes on its own.
    thread->detach();
    auto reply = receiver.wait_until(std::chrono::steady_clock::now() + request.wait_time);
    if (!reply) {
        return std::unexpected(reply.error() == WaitEnd::TimedOut ? capture_timed_out_failure()
                                                                  : access_denied_failure());
    }
    if (std::holds_alternative<Ia2Aborted>(*reply))
        return std::unexpected(access_denied_failure());
    return std::get<Ia2Result>(std::move(*reply));
}

}  // namespace velnara::capture
