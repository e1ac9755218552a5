#pragma once
// The capture interface served by the UI Automation worker, and its client:
// each operation posts one request on the worker's queue, with a reply
// channel of its own, and waits a bounded time for the answer. A reply that
// comes after the caller gave up is dropped by the worker.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "capture/capture_types.hpp"
#include "capture/channels.hpp"
#include "json/uuid.hpp"

namespace velnara::capture {

class SelectionBackend {
  public:
    virtual ~SelectionBackend() = default;
    virtual CaptureReply capture(CaptureRequest request) = 0;
    [[nodiscard]] virtual ReplaceReply replace_selection(std::string text, json::Uuid selection_id,
                                                         bool clipboard_replacement) = 0;
    [[nodiscard]] virtual CopyReply copy_text(std::string text) = 0;
    // The program is ending: the work in progress stops and no more is taken.
    virtual void shutdown() {}
};

struct CaptureWork {
    ReplySender<CaptureReply> reply;
    CaptureRequest request;
};

struct ReplaceWork {
    ReplySender<ReplaceReply> reply;
    std::string text;
    json::Uuid selection_id;
    bool clipboard_replacement = false;
};

struct CopyWork {
    ReplySender<CopyReply> reply;
    std::string text;
};

using WorkerRequest = std::variant<CaptureWork, ReplaceWork, CopyWork>;
using RequestQueue = UnboundedQueue<WorkerRequest>;

inline constexpr std::chrono::seconds default_reply_timeout{2};

class WorkerClient final : public SelectionBackend {
  public:
    // `worker` serves `queue`; the client closes the queue and joins the
    // worker when it goes away.
    WorkerClient(std::shared_ptr<RequestQueue> queue, std::chrono::nanoseconds reply_timeout,
                 std::jthread worker);
    ~WorkerClient() override;
    WorkerClient(const WorkerClient&) = delete;
    WorkerClient& operator=(const WorkerClient&) = delete;

    CaptureReply capture(CaptureRequest request) override;
    [[nodiscard]] ReplaceReply replace_selection(std::string text, json::Uuid selection_id,
                                                 bool clipboard_replacement) override;
    [[nodiscard]] CopyReply copy_text(std::string text) override;
    // Closes the queue, stops the worker's capture in progress and waits for it.
    void shutdown() override;

  private:
    std::shared_ptr<RequestQueue> queue_;
    std::chrono::nanoseconds reply_timeout_;
    std::jthread worker_;
    std::stop_token worker_stop_;  // the worker's, read by callers while it may be joined
};

}  // namespace velnara::capture
