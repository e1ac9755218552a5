#include "capture/selection_backend.hpp"

#include "capture/capture_failures.hpp"
#include "capture/capture_rules.hpp"
#include "capture/replace_copy.hpp"

namespace velnara::capture {
namespace {

template <class Reply>
Reply post_and_wait(RequestQueue& queue, WorkerRequest request, ReplyReceiver<Reply>& receiver,
                    std::chrono::nanoseconds wait) {
    if (!queue.push(std::move(request)))
        return std::unexpected(access_denied_failure());
    auto reply = receiver.wait_until(std::chrono::steady_clock::now() + wait);
    // Dropping the receiver on the way out tells the worker nobody waits any more.
    if (!reply)
        return std::unexpected(capture_timed_out_failure());
    return std::move(*reply);
}

}  // namespace

WorkerClient::WorkerClient(std::shared_ptr<RequestQueue> queue,
                           std::chrono::nanoseconds reply_timeout, std::jthread worker)
    : queue_(std::move(queue)),
      reply_timeout_(reply_timeout),
      worker_(std::move(worker)),
      worker_stop_(worker_.get_stop_token()) {}

WorkerClient::~WorkerClient() {
    shutdown();
}

void WorkerClient::shutdown() {
    queue_->close();
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

CaptureReply WorkerClient::capture(CaptureRequest request) {
    auto [sender, receiver] = make_reply_channel<CaptureReply>();
    const auto wait = capture_wait_time(request, reply_timeout_);
    // Once this caller has its answer, a timed-out one included, whatever
    // the capture still does stops; so it does when the worker is stopped.
    std::stop_source answered;
    request.stop = answered.get_token();
    std::stop_callback on_shutdown(worker_stop_, [&answered] { answered.request_stop(); });
    CaptureReply reply =
        post_and_wait(*queue_, CaptureWork{std::move(sender), std::move(request)}, receiver, wait);
    answered.request_stop();
    return reply;
}

ReplaceReply WorkerClient::replace_selection(std::string text, json::Uuid selection_id,
                                             bool clipboard_replacement) {
    auto [sender, receiver] = make_reply_channel<ReplaceReply>();
    // A paste waits for the application to read the answer before it ends.
    return post_and_wait(
        *queue_,
        ReplaceWork{std::move(sender), std::move(text), selection_id, clipboard_replacement},
        receiver, reply_timeout_ + paste_read_bound + paste_read_grace);
}

CopyReply WorkerClient::copy_text(std::string text) {
    auto [sender, receiver] = make_reply_channel<CopyReply>();
    return post_and_wait(*queue_, CopyWork{std::move(sender), std::move(text)}, receiver,
                         reply_timeout_);
}

}  // namespace velnara::capture
