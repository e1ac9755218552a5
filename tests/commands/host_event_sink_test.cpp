// The chat event sink: events go to the pages under their names, and a
// refused delivery is EventDelivery without the host's own text.

#include <gtest/gtest.h>

#include "commands/host_event_sink.hpp"
#include "host/headless/headless_host.hpp"

namespace velnara::commands {
namespace {

TEST(HostEventSink, SendsEachKindUnderItsNameAndReportsARefusal) {
    host::HeadlessHost host;
    HostEventSink sink(host);
    const json::Uuid request = *json::Uuid::parse("11111111-1111-4111-8111-111111111111");
    const json::Uuid session = *json::Uuid::parse("22222222-2222-4222-8222-222222222222");

    ASSERT_TRUE(
        sink.emit(domain::ChatDeltaEvent{request, session, domain::DeltaKind::Reasoning, "r"}));
    ASSERT_TRUE(sink.emit(domain::ChatCancelledEvent{request, session}));
    host.fail("emit", "no pages");
    auto refused = sink.emit(domain::ChatErrorEvent{request, session, "x"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ai::AiErrorKind::EventDelivery);

    host.wait_idle();
    auto events = host.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "chat://delta");
    EXPECT_EQ(
        events[0].payload,
        R"({"type":"delta","requestId":"11111111-1111-4111-8111-111111111111",)"
        R"("sessionId":"22222222-2222-4222-8222-222222222222","kind":"reasoning","text":"r"})");
    // A delta may join the deltas next to it on the way to a page; an end never does.
    EXPECT_EQ(events[0].join, host::EventJoin::TextPieces);
    EXPECT_EQ(events[1].join, host::EventJoin::Never);
    EXPECT_EQ(events[1].name, "chat://cancelled");
    EXPECT_EQ(events[1].payload,
              R"({"type":"cancelled","requestId":"11111111-1111-4111-8111-111111111111",)"
              R"("sessionId":"22222222-2222-4222-8222-222222222222"})");
}

}  // namespace
}  // namespace velnara::commands
