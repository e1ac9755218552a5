/*
 * Keeps a map for lookup and a deque for age in step, each id once in both.
 */
#include "capture/capture_targets.hpp"

#include <algorithm>

namespace velnara::capture {

void CaptureTargets::remember(const json::Uuid& id, CaptureTarget target) {
    // A second entry for the id would later evict the fresh target too early.
    if (targets_.contains(id))
        std::erase(order_, id);
    targets_[id] = std::move(target);
    order_.push_back(id);
    while (order_.size() > capacity) {
        targets_.erase(order_.front());
        order_.pop_front();
    }
}

const CaptureTarget* CaptureTargets::find(const json::Uuid& id) const {
    auto it = targets_.find(id);
    return it == targets_.end() ? nullptr : &it->second;
}

void CaptureTargets::clear() {
    targets_.clear();
    order_.clear();
}

}  // namespace velnara::capture
