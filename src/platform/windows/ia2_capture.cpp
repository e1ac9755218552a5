#include "platform/windows/ia2_capture.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <tuple>
#include <utility>

#include "domain/text_rules.hpp"
#include "platform/os/utf16.hpp"
#include "platform/windows/capture_failures.hpp"
#include "platform/windows/capture_rules.hpp"
#include "platform/windows/uia_worker.hpp"

namespace velnara::capture {
namespace {

using domain::AnchorRect;

bool intersects(const AnchorRect& a, const AnchorRect& b) {
    return a.left < b.right && a.top < b.bottom && a.right > b.left && a.bottom > b.top;
}

// A character's box, when the call succeeded and the box is not empty.
std::optional<AnchorRect> character_box(const os::ComResult<os::CharacterExtents>& extents) {
    if (!extents)
        return std::nullopt;
    const AnchorRect box{extents->x, extents->y, saturating_add(extents->x, extents->width),
                         saturating_add(extents->y, extents->height)};
    if (box.right <= box.left || box.bottom <= box.top)
        return std::nullopt;
    return box;
}

unsigned __int128 squared_distance(const AnchorRect& rect, os::Point cursor) {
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

Ia2Request make_ia2_request(const CaptureRequest& request, os::WindowHandle window,
                            os::ProcessId process_id, std::optional<os::Point> cursor,
                            Ia2BusyFlag busy) {
    Ia2Request out;
    out.application_denylist = request.application_denylist;
    out.max_selection_characters = request.max_selection_characters;
    out.gesture = request.gesture;
    out.automatic = request.automatic;
    out.clipboard_fallback = request.clipboard_fallback;
    out.clipboard_fallback_without_preservation = request.clipboard_fallback_without_preservation;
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
        case MouseGestureKind::double_click:
            return AnchorRect{gesture.end_x, gesture.end_y, saturating_add(gesture.end_x, 1),
                              saturating_add(gesture.end_y, 1)};
        case MouseGestureKind::drag:
            return AnchorRect{std::min(gesture.start_x, gesture.end_x),
                              std::min(gesture.start_y, gesture.end_y),
                              saturating_add(std::max(gesture.start_x, gesture.end_x), 1),
                              saturating_add(std::max(gesture.start_y, gesture.end_y), 1)};
        case MouseGestureKind::none:
            break;
    }
    return std::nullopt;
}

std::size_t choose_selection_candidate(std::span<const AccessibleTextSelection> candidates,
                                       const std::optional<AnchorRect>& gesture_rect,
                                       std::optional<os::Point> cursor) {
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

std::vector<os::Variant> make_variant_array(std::size_t n) {
    return std::vector<os::Variant>(n);
}

std::vector<os::AccessiblePtr> collect_accessible_children(std::span<const os::Variant> children) {
    std::vector<os::AccessiblePtr> out;
    for (const os::Variant& child : children) {
        if (child.type != os::Variant::Type::dispatch || !child.dispatch)
            continue;
        if (auto accessible = child.dispatch->query_accessible(); accessible && *accessible) {
            out.push_back(std::move(*accessible));
        }
    }
    return out;
}

Ia2Result ia2_capture_worker(const os::Platform& platform, os::WindowHandle target_window,
                             os::ProcessId target_process_id, const Ia2Request& request,
                             std::optional<os::Point> cursor, std::chrono::nanoseconds wait_time) {
    os::Clock& clock = *platform.clock;
    os::Accessibility& accessibility = *platform.accessibility;
    const auto started = clock.steady_now();

    if (platform.com->co_initialize_ex(os::Apartment::single_threaded).failed()) {
        return std::unexpected(access_denied_failure());
    }
    // Declared before every COM object, so that it goes after all of them.
    os::ComApartmentScope apartment(*platform.com);

    const auto target_in_front = [&] {
        auto foreground = foreground_application(*platform.windows);
        return foreground && foreground->window == target_window &&
               foreground->process_id == target_process_id;
    };
    if (!target_in_front())
        return std::unexpected(ia2_stale_target_failure());

    // The root: the client object, else the window object.
    bool access_denied = false;
    const auto note = [&](const auto& result) {
        if (!result && result.error() == os::hresult::e_access_denied)
            access_denied = true;
    };
    os::AccessiblePtr root;
    for (const std::int32_t object : {os::object_id::client, os::object_id::window}) {
        auto found = accessibility.accessible_object_from_window(target_window, object);
        note(found);
        if (found && *found) {
            root = std::move(*found);
            break;
        }
    }
    if (!root)
        return std::unexpected(access_denied ? access_denied_failure() : no_text_pattern_error());

    const std::optional<AnchorRect> gesture_rect = gesture_rectangle(request.gesture);

    // The walk, breadth first.
    std::deque<os::AccessiblePtr> queue{std::move(root)};
    std::vector<AccessibleTextSelection> candidates;
    bool protected_field = false;
    bool too_long = false;
    bool missing_bounds = false;
    bool offered_text = false;
    std::size_t examined = 0;
    std::size_t ranges_examined = 0;
    bool walk_over = false;
    while (!queue.empty() && !walk_over) {
        os::AccessiblePtr object = std::move(queue.front());
        queue.pop_front();
        if (clock.steady_now() - started >= wait_time)
            return std::unexpected(capture_timed_out_failure());
        if (examined >= max_walk_objects)
            break;

        os::AccessibleTextPtr text;
        auto provider = object->query_service_provider();
        note(provider);
        if (provider && *provider) {
            auto service = (*provider)->query_service_accessible_text();
            note(service);
            if (service)
                text = std::move(*service);
        }
        ++examined;

        bool skip_children = false;
        if (text) {
            offered_text = true;
            auto selections = text->get_n_selections();
            note(selections);
            if (selections && *selections > 0) {
                auto state = object->get_acc_state(os::childid_self);
                note(state);
                if (!state && state.error() == os::hresult::e_access_denied) {
                    skip_children = true;
                } else if (state) {
                    auto bits = os::variant_to_int32(*state);
                    if (bits && (static_cast<std::uint32_t>(*bits) &
                                 os::accessible_state::system_protected) != 0) {
                        protected_field = true;
                        skip_children = true;
                    }
                }
                std::optional<std::int32_t> characters;
                if (!skip_children) {
                    auto count = text->get_n_characters();
                    note(count);
                    if (count) {
                        characters = *count;
                    } else {
                        skip_children = true;
                    }
                }
                for (std::int32_t i = 0; characters && i < *selections; ++i) {
                    if (ranges_examined == max_walk_ranges) {
                        walk_over = true;
                        break;
                    }
                    const std::size_t ordinal = ranges_examined++;
                    auto offsets = text->get_selection(i);
                    note(offsets);
                    if (!offsets)
                        continue;
                    const std::int32_t start = offsets->start;
                    const std::int32_t end = offsets->end;
                    if (start < 0 || start >= end || end > *characters)
                        continue;
                    const std::int64_t length = std::int64_t{end} - start;
                    if (static_cast<std::uint64_t>(length) > request.max_selection_characters) {
                        too_long = true;
                        continue;
                    }
                    const auto first = character_box(
                        text->get_character_extents(start, os::Ia2CoordinateType::screen_relative));
                    const auto last = character_box(text->get_character_extents(
                        end - 1, os::Ia2CoordinateType::screen_relative));
                    std::optional<AnchorRect> rect;
                    if (first && last) {
                        rect = merge_rects(*first, *last);
                    } else {
                        rect = first ? first : last;
                    }
                    if (!rect) {
                        missing_bounds = true;
                        continue;
                    }
                    candidates.push_back(
                        AccessibleTextSelection{text, *rect, length, ordinal, start, end});
                    // A range the gesture went over is the one the user meant.
                    if (gesture_rect && intersects(*rect, *gesture_rect)) {
                        walk_over = true;
                        break;
                    }
                }
            }
        }
        if (walk_over || skip_children)
            continue;

        // The child quota counts the objects still queued, so the queue never
        // holds more than the walk may still examine.
        const std::size_t committed = examined + queue.size();
        const std::size_t quota = committed >= max_walk_objects ? 0 : max_walk_objects - committed;
        if (quota == 0)
            continue;
        auto count = object->get_acc_child_count();
        note(count);
        if (!count || *count <= 0)
            continue;
        const std::size_t n = std::min(static_cast<std::size_t>(*count), quota);
        std::vector<os::Variant> children = make_variant_array(n);
        auto obtained = accessibility.accessible_children(object, 0, children);
        note(obtained);
        if (obtained) {
            const std::size_t usable =
                std::min(static_cast<std::size_t>(std::max(*obtained, 0)), n);
            for (os::AccessiblePtr& child :
                 collect_accessible_children(std::span(children).first(usable))) {
                queue.push_back(std::move(child));
            }
        }
        for (os::Variant& child : children)
            os::variant_clear(child);
    }
    queue.clear();

    if (candidates.empty()) {
        if (access_denied)
            return std::unexpected(access_denied_failure());
        if (protected_field)
            return std::unexpected(protected_field_failure());
        if (too_long)
            return std::unexpected(selection_too_long_failure());
        if (missing_bounds)
            return std::unexpected(missing_bounds_failure());
        if (offered_text)
            return std::unexpected(ia2_empty_selection_failure());
        return std::unexpected(no_text_pattern_error());
    }

    const std::size_t best = choose_selection_candidate(candidates, gesture_rect, cursor);
    AccessibleTextSelection chosen = std::move(candidates[best]);
    candidates.clear();

    if (!target_in_front())
        return std::unexpected(ia2_stale_target_failure());
    auto units = chosen.text->get_text(chosen.start, chosen.end);
    if (!units) {
        if (units.error() == os::hresult::e_access_denied)
            return std::unexpected(access_denied_failure());
        return std::unexpected(no_text_pattern_error());
    }
    std::string text =
        strip_object_replacement_chars(os::utf16_to_utf8(units->value_or(std::u16string{})));
    chosen.text.reset();
    if (domain::is_blank(text))
        return std::unexpected(ia2_empty_selection_failure());
    if (domain::count_code_points(text) > request.max_selection_characters) {
        return std::unexpected(selection_too_long_failure());
    }
    if (!target_in_front())
        return std::unexpected(ia2_stale_target_failure());
    return Ia2Text{std::move(text), chosen.rect};
}

void ia2_thread_main(const os::Platform& platform, const Ia2Request& request,
                     ReplySender<Ia2Reply> reply) {
    Ia2Reply result = Ia2Aborted{};
    try {
        std::optional<os::Point> cursor;
        if (request.cursor_known)
            cursor = os::Point{request.cursor_x, request.cursor_y};
        result = ia2_capture_worker(platform, request.window, request.process_id, request, cursor,
                                    request.wait_time);
    } catch (...) {
        // An abnormal stop: the reply says so, and the flag is still cleared.
    }
    request.busy->store(false);
    (void)reply.send(std::move(result));
}

Ia2Result run_ia2_step(const os::Platform& platform, const Ia2Request& request) {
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
        return std::unexpected(reply.error() == WaitEnd::timed_out ? capture_timed_out_failure()
                                                                   : access_denied_failure());
    }
    if (std::holds_alternative<Ia2Aborted>(*reply))
        return std::unexpected(access_denied_failure());
    return std::get<Ia2Result>(std::move(*reply));
}

}  // namespace velnara::capture
