#include "capture/uia_worker.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "capture/applications.hpp"
#include "capture/capture_failures.hpp"
#include "capture/capture_rules.hpp"
#include "capture/clipboard_capture.hpp"
#include "capture/keyless_applications.hpp"
#include "capture/replace_copy.hpp"
#include "platform/utf16.hpp"
#include "text/text_rules.hpp"

namespace velnara::capture {
namespace {

// The element's process, or none when it cannot be read or is 0 (the element is then dropped).
std::optional<desktop::ProcessId> element_process_id(const desktop::UiaElementPtr& element) {
    auto process_id = element->get_current_process_id();
    if (!process_id || *process_id == 0)
        return std::nullopt;
    return *process_id;
}

// A failed read counts as no password field.
bool reads_as_password(const desktop::UiaElementPtr& element) {
    auto password = element->get_current_is_password();
    return password && *password;
}

// Accessibility says nothing pasted into the element would land; a failed
// read says nothing.
bool reads_as_read_only(const desktop::UiaElementPtr& element) {
    if (!element)
        return false;
    auto read_only = element->get_current_is_read_only();
    return read_only && *read_only;
}

// The element's Name as read, when it has a character that is not white space.
std::optional<std::string> display_name_of(const desktop::UiaElementPtr& element) {
    auto name = element->get_current_name();
    if (!name)
        return std::nullopt;
    std::string text = platform::utf16_to_utf8(*name);
    if (text::is_blank(text))
        return std::nullopt;
    return text;
}

void answer_with_failure(WorkerRequest& request, const domain::SelectionUnavailable& failure) {
    std::visit([&](auto& work) { (void)work.reply.send(std::unexpected(failure)); }, request);
}

void uia_worker_thread_main(desktop::Desktop platform, desktop::ProcessId own_process_id,
                            std::shared_ptr<RequestQueue> queue, std::stop_token stop) {
    UiaWorker worker(std::move(platform), own_process_id);
    if (!worker.init()) {
        // The queue closes, so later requests fail as they are posted; those
        // already waiting get the same answer instead of a time-out.
        for (WorkerRequest& pending : queue->close())
            answer_with_failure(pending, access_denied_failure());
        return;
    }
    worker.serve(*queue, stop);
    queue->close();
}

}  // namespace

UiaWorker::UiaWorker(desktop::Desktop platform, desktop::ProcessId own_process_id)
    : platform_(std::move(platform)),
      own_process_id_(own_process_id),
      ia2_busy_(std::make_shared<std::atomic<bool>>(false)) {}

// The members go in reverse order: every COM object before the apartment.
UiaWorker::~UiaWorker() = default;

std::expected<void, domain::SelectionUnavailable> UiaWorker::init() {
    if (platform_.com->co_initialize_ex(desktop::Apartment::Multithreaded).failed()) {
        return std::unexpected(access_denied_failure());
    }
    apartment_.emplace(*platform_.com);
    auto automation = platform_.com->create_ui_automation();
    if (!automation || !*automation)
        return std::unexpected(access_denied_failure());
    automation_ = std::move(*automation);
    return {};
}

void UiaWorker::serve(RequestQueue& queue, std::stop_token stop) {
    while (auto request = queue.pop(stop)) {
        // A caller that stopped waiting has dropped its end; the reply is then dropped here.
        if (auto* capture_work = std::get_if<CaptureWork>(&*request)) {
            (void)capture_work->reply.send(capture(capture_work->request));
        } else if (auto* replace_work = std::get_if<ReplaceWork>(&*request)) {
            (void)replace_work->reply.send(
                replace_selection(platform_, targets_, replace_work->text,
                                  replace_work->selection_id, replace_work->clipboard_replacement));
        } else if (auto* copy_work = std::get_if<CopyWork>(&*request)) {
            (void)copy_work->reply.send(put_clipboard_text(platform_, copy_work->text));
        }
    }
}

CaptureReply UiaWorker::capture(const CaptureRequest& request) {
    desktop::Windows& windows = *platform_.windows;

    // The foreground application: our own windows and denied applications are
    // refused before anything is read from them.
    auto foreground = foreground_application(windows);
    if (!foreground)
        return std::unexpected(std::move(foreground.error()));
    if (foreground->process_id == own_process_id_)
        return std::unexpected(own_application_failure());
    const domain::SourceApplication probe{process_image_path(windows, foreground->process_id),
                                          std::nullopt, window_title(windows, foreground->window)};
    if (is_excluded_application(probe, request.application_denylist)) {
        return std::unexpected(denied_application_error());
    }

    UiaMiss miss;
    miss.foreground = *foreground;

    // The cursor counts as over the target when the window under it belongs to the foreground
    // window.
    if (auto cursor = windows.get_cursor_pos()) {
        miss.cursor = *cursor;
        const desktop::WindowHandle under = windows.window_from_point(*cursor);
        miss.cursor_over_target =
            under != 0 && windows.get_ancestor_root(under) == foreground->window;
    }

    // The element: the focused one when it belongs to the foreground process
    // (a floating input window's does not), else the one under the cursor.
    desktop::UiaElementPtr element;
    desktop::ProcessId element_process = 0;
    if (auto focused = automation_->get_focused_element(); focused && *focused) {
        if (auto process_id = element_process_id(*focused);
            process_id && *process_id == foreground->process_id) {
            element = std::move(*focused);
            element_process = *process_id;
        }
    }
    if (!element && miss.cursor && miss.cursor_over_target) {
        if (auto under = automation_->element_from_point(*miss.cursor); under && *under) {
            if (auto process_id = element_process_id(*under)) {
                element = std::move(*under);
                element_process = *process_id;
            }
        }
    }
    miss.keys_forbidden = keys_forbidden(windows, foreground->window, element);
    if (!element) {
        miss.failure = no_accessible_element_failure();
        return continue_after_uia_miss(request, std::move(miss));
    }
    if (element_process == own_process_id_)
        return std::unexpected(own_application_failure());
    if (reads_as_password(element))
        return std::unexpected(protected_field_failure());
    miss.element = element;

    auto selection = read_selection(element, element_process);
    if (!selection) {
        if (selection.error().final)
            return std::unexpected(std::move(selection.error().failure));
        miss.failure = std::move(selection.error().failure);
        miss.said_nothing_selected =
            miss.failure.reason == domain::SelectionUnavailableReason::EmptySelection;
        return continue_after_uia_miss(request, std::move(miss));
    }

    std::optional<std::string> display_name = display_name_of(selection->element);
    CaptureTarget target{selection->text, selection->element, selection->range, foreground->window,
                         miss.keys_forbidden};
    target.further_ranges = std::move(selection->further_ranges);
    target.read_only = reads_as_read_only(selection->element);
    return finish_capture(request, miss, std::move(selection->text), selection->rect,
                          std::move(display_name), std::move(target), std::nullopt);
}

std::expected<UiaWorker::UiaSelection, UiaWorker::SelectionFailure> UiaWorker::read_selection(
    const desktop::UiaElementPtr& element, desktop::ProcessId element_process_id) {
    const auto final_failure = [](domain::SelectionUnavailable f) {
        return std::unexpected(SelectionFailure{std::move(f), true});
    };
    desktop::UiaTreeWalkerPtr walker;
    if (auto raw = automation_->get_raw_view_walker(); raw && *raw)
        walker = std::move(*raw);

    domain::SelectionUnavailable remembered = no_text_pattern_error();
    desktop::UiaElementPtr level = element;
    for (int depth = 0;; ++depth) {
        if (reads_as_password(level))
            return final_failure(protected_field_failure());
        auto pattern = level->get_current_text_pattern();
        if (pattern && *pattern) {
            auto ranges = (*pattern)->get_selection();
            if (!ranges || !*ranges)
                return final_failure(access_denied_failure());
            auto count = (*ranges)->get_length();
            if (!count)
                return final_failure(access_denied_failure());

            std::string joined;
            bool any_text = false;
            desktop::UiaTextRangePtr first_range;
            std::vector<desktop::UiaTextRangePtr> further_ranges;
            std::optional<domain::AnchorRect> rect;
            for (std::int32_t i = 0; i < *count; ++i) {
                auto range = (*ranges)->get_element(i);
                if (!range || !*range)
                    return final_failure(access_denied_failure());
                auto units = (*range)->get_text(max_range_text_length);
                if (!units)
                    return final_failure(access_denied_failure());
                // A text that fills the limit may go on beyond it; it is never taken cut short.
                if (units->size() >= static_cast<std::size_t>(max_range_text_length)) {
                    return final_failure(selection_too_long_failure());
                }
                std::string text = platform::utf16_to_utf8(*units);
                // A blank range adds neither its text nor its rectangles.
                if (text::is_blank(text))
                    continue;
                if (any_text)
                    joined += '\n';
                joined += text;
                any_text = true;
                if (!first_range)
                    first_range = *range;
                else
                    further_ranges.push_back(*range);
                if (auto rectangles = (*range)->get_bounding_rectangles();
                    rectangles && *rectangles) {
                    if (auto range_rect = union_of_rectangles(**rectangles)) {
                        rect = rect ? merge_rects(*rect, *range_rect) : *range_rect;
                    }
                }
            }

            if (!any_text || text::is_blank(joined)) {
                remembered = empty_selection_failure();
            } else {
                if (!rect) {
                    if (auto bounds = level->get_current_bounding_rectangle();
                        bounds && bounds->right > bounds->left && bounds->bottom > bounds->top) {
                        rect = to_anchor(*bounds);
                    }
                }
                if (rect)
                    return UiaSelection{std::move(joined), *rect, level, std::move(first_range),
                                        std::move(further_ranges)};
                remembered = missing_bounds_failure();
            }
        }

        // Up one level, while the parent belongs to the element's process.
        if (depth == max_ancestor_levels || !walker)
            break;
        auto parent = walker->get_parent_element(level);
        if (!parent || !*parent)
            break;
        auto parent_process = (*parent)->get_current_process_id();
        if (!parent_process || *parent_process != element_process_id)
            break;
        level = std::move(*parent);
    }
    return std::unexpected(SelectionFailure{std::move(remembered), false});
}

CaptureReply UiaWorker::continue_after_uia_miss(const CaptureRequest& request, UiaMiss miss) {
    const ForegroundApplication& foreground = miss.foreground;

    // IAccessible2, on its helper thread; skipped for the gesture-less
    // automatic checks, which must stay quick.
    const bool gestureless_automatic =
        request.automatic && request.gesture.kind == MouseGestureKind::None;
    if (!gestureless_automatic && in_fallback_mask(miss.failure.reason)) {
        const Ia2Request ia2 = make_ia2_request(request, foreground.window, foreground.process_id,
                                                miss.cursor, ia2_busy_);
        Ia2Result found = run_ia2_step(platform_, ia2);
        if (found) {
            CaptureTarget target{found->text, nullptr, nullptr, foreground.window,
                                 miss.keys_forbidden};
            return finish_capture(request, miss, std::move(found->text), found->rect, std::nullopt,
                                  std::move(target), std::nullopt);
        }
        if (!in_fallback_mask(found.error().reason))
            return std::unexpected(std::move(found.error()));
        miss.failure = std::move(found.error());
    }

    // The clipboard, only where the user allows it and the keys would reach
    // the control the user is working in. Where the copy key is no copy
    // key, the primary selection stands in for it.
    if (!request.clipboard_fallback || !in_fallback_mask(miss.failure.reason))
        return std::unexpected(std::move(miss.failure));
    // A terminal that says nothing is selected has had its selection
    // cleared, though it may still own the primary selection.
    if (miss.said_nothing_selected && miss.keys_forbidden)
        return std::unexpected(empty_selection_failure());
    if (miss.keys_forbidden)
        return capture_primary_selection(request, miss);
    if (!(miss.element || miss.cursor_over_target))
        return std::unexpected(std::move(miss.failure));
    ClipboardCaptureResult copied = run_clipboard_capture(
        platform_, foreground.window, request.clipboard_fallback_without_preservation, request.stop,
        &late_copy_);
    // An application that copies nothing may still hold its selection in
    // the primary selection (a document viewer): the last step, unless
    // accessibility said nothing is selected.
    const auto primary_or = [&](domain::SelectionUnavailable failure) -> CaptureReply {
        if (miss.said_nothing_selected)
            return std::unexpected(std::move(failure));
        CaptureReply primary = capture_primary_selection(request, miss);
        if (primary)
            return primary;
        return std::unexpected(std::move(failure));
    };
    if (!copied) {
        if (copied.error().reason == domain::SelectionUnavailableReason::TimedOut)
            return primary_or(std::move(copied.error()));
        return std::unexpected(std::move(copied.error()));
    }
    if (text::is_blank(copied->text))
        return primary_or(nothing_copied_failure());

    std::optional<std::string> display_name =
        miss.element ? display_name_of(miss.element) : std::nullopt;
    std::optional<domain::AnchorRect> anchor = anchor_without_box(request, miss);
    if (!anchor) {
        std::optional<desktop::Rect> bounds;
        if (miss.element) {
            if (auto read = miss.element->get_current_bounding_rectangle())
                bounds = *read;
        }
        if (!bounds || bounds->right <= bounds->left || bounds->bottom <= bounds->top) {
            return std::unexpected(missing_bounds_failure());
        }
        anchor = to_anchor(*bounds);
    }
    const domain::AnchorRect rect = *anchor;
    CaptureTarget target{copied->text, miss.element, nullptr, foreground.window};
    target.read_only = reads_as_read_only(miss.element);
    return finish_capture(request, miss, std::move(copied->text), rect, std::move(display_name),
                          std::move(target), std::move(copied->warning));
}

CaptureReply UiaWorker::capture_primary_selection(const CaptureRequest& request,
                                                  const UiaMiss& miss) {
    desktop::Windows& windows = *platform_.windows;
    desktop::Clipboard& clipboard = *platform_.clipboard;
    const ForegroundApplication& foreground = miss.foreground;
    // Only a selection the application in front holds: one left behind in
    // another application is not what the user is looking at. Who made the
    // owner's window is asked of the system itself: what a window says of
    // itself, or a place under the front window (any program may put a
    // window there), proves nothing.
    const auto in_front = [&](desktop::WindowHandle owner) {
        if (owner == 0)
            return false;
        const desktop::ProcessId process = windows.get_window_owner_process_id(owner);
        return process != 0 && process == windows.get_window_owner_process_id(foreground.window);
    };
    const desktop::WindowHandle owner = clipboard.get_primary_selection_owner();
    if (!in_front(owner))
        return std::unexpected(empty_selection_failure());
    std::optional<std::u16string> units = clipboard.get_primary_selection_text();
    if (!units || clipboard.get_primary_selection_owner() != owner)
        return std::unexpected(empty_selection_failure());
    std::string text = platform::utf16_to_utf8(*units);
    if (text::is_blank(text))
        return std::unexpected(empty_selection_failure());

    // Without any box, an empty one: it is not inside the window either.
    const domain::AnchorRect rect =
        anchor_without_box(request, miss).value_or(domain::AnchorRect{});
    std::optional<std::string> display_name =
        miss.element ? display_name_of(miss.element) : std::nullopt;
    CaptureTarget target{text, miss.element, nullptr, foreground.window, true};
    return finish_capture(request, miss, std::move(text), rect, std::move(display_name),
                          std::move(target), std::nullopt);
}

std::optional<domain::AnchorRect> UiaWorker::anchor_without_box(const CaptureRequest& request,
                                                                const UiaMiss& where) {
    const bool by_pointer = request.gesture.kind == MouseGestureKind::Drag ||
                            request.gesture.kind == MouseGestureKind::DoubleClick;
    if (by_pointer && where.cursor) {
        return domain::AnchorRect{
            saturating_add(where.cursor->x, -1), saturating_add(where.cursor->y, -1),
            saturating_add(where.cursor->x, 1), saturating_add(where.cursor->y, 1)};
    }
    if (where.element) {
        if (auto caret = where.element->get_current_caret_rectangle();
            caret && caret->right > caret->left && caret->bottom > caret->top) {
            return to_anchor(*caret);
        }
    }
    auto window = platform_.windows->get_window_rect(where.foreground.window);
    if (window && window->right > window->left && window->bottom > window->top)
        return to_anchor(*window);
    return std::nullopt;
}

domain::AnchorRect UiaWorker::anchor_in_window(const CaptureRequest& request, const UiaMiss& where,
                                               const domain::AnchorRect& found) {
    auto window = platform_.windows->get_window_rect(where.foreground.window);
    // A window without a known extent cannot say where its content is.
    if (!window || window->right <= window->left || window->bottom <= window->top)
        return found;
    const auto inside = [&](std::int64_t x, std::int64_t y) {
        return x >= window->left && x < window->right && y >= window->top && y < window->bottom;
    };
    const std::int64_t centre_x = (std::int64_t{found.left} + found.right) / 2;
    const std::int64_t centre_y = (std::int64_t{found.top} + found.bottom) / 2;
    if (found.left < found.right && found.top < found.bottom && inside(centre_x, centre_y))
        return found;
    const bool by_pointer = request.gesture.kind == MouseGestureKind::Drag ||
                            request.gesture.kind == MouseGestureKind::DoubleClick;
    if (by_pointer && where.cursor && inside(where.cursor->x, where.cursor->y)) {
        return domain::AnchorRect{where.cursor->x, where.cursor->y,
                                  saturating_add(where.cursor->x, 1),
                                  saturating_add(where.cursor->y, 1)};
    }
    return to_anchor(*window);
}

CaptureOutcome UiaWorker::finish_capture(const CaptureRequest& request, const UiaMiss& where,
                                         std::string text, const domain::AnchorRect& found,
                                         std::optional<std::string> display_name,
                                         CaptureTarget target,
                                         std::optional<domain::CaptureWarning> warning) {
    desktop::Windows& windows = *platform_.windows;
    const ForegroundApplication& foreground = where.foreground;
    std::optional<std::string> title = window_title(windows, foreground.window);
    const json::Uuid id = json::Uuid::generate_v4();
    targets_.remember(id, std::move(target));
    std::optional<std::string> executable = process_image_path(windows, foreground.process_id);
    CaptureOutcome outcome;
    outcome.selection = std::move(text);
    outcome.warning = std::move(warning);
    outcome.source_application =
        domain::SourceApplication{std::move(executable), std::move(display_name), std::move(title)};
    outcome.id = id;
    outcome.rect = anchor_in_window(request, where, found);
    outcome.captured_at_ms = wall_clock_ms(platform_.clock->system_now());
    outcome.process_id = foreground.process_id;
    return outcome;
}

std::expected<std::unique_ptr<WorkerClient>, desktop::Win32Error> start_uia_worker(
    desktop::Desktop platform, desktop::ProcessId own_process_id,
    std::chrono::nanoseconds reply_timeout) {
    auto queue = std::make_shared<RequestQueue>();
    std::shared_ptr<desktop::Threads> threads = platform.threads;
    auto thread = threads->start_thread(
        uia_worker_thread_name,
        [platform = std::move(platform), own_process_id, queue](std::stop_token stop) mutable {
            uia_worker_thread_main(std::move(platform), own_process_id, queue, std::move(stop));
        });
    if (!thread)
        return std::unexpected(thread.error());
    return std::make_unique<WorkerClient>(std::move(queue), reply_timeout, std::move(*thread));
}

}  // namespace velnara::capture
