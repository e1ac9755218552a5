/*
 * Runs the accessibility selection capture against a simulated desktop and compares its text,
 * rectangle or failure with what the script leads to. The fixture loads a small scripted screen, a
 * test then changes objects, selections, the clock or call results, and `run` hands the whole
 * state to the capture worker. Call counts kept by the simulated desktop show where a walk stopped
 * and whether text was fetched. They add up over the runs of one desktop, so a test needing fresh
 * counts calls `SetUp` again. Choosing among candidates, turning a gesture into a rectangle and
 * filtering child variants are tested directly, without the desktop.
 */
#include "capture/ia2_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "capture/capture_failures.hpp"
#include "capture/desktop/sim/sim_accessible.hpp"
#include "capture/desktop/sim/sim_desktop.hpp"
#include "support/desktop_script.hpp"

namespace velnara::capture {
namespace {

using namespace std::chrono_literals;
using desktop::sim::AccessibleSpec;
using desktop::sim::Call;
using desktop::sim::Ia2SelectionSpec;
using desktop::sim::SimDesktop;
using domain::AnchorRect;
using Reason = domain::SelectionUnavailableReason;

constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();

// Reader (window 10) shows a document with "hello" selected and a note
// without selection; the client object also has two simple children.
constexpr char reader_desktop[] = R"({
  "self": 100,
  "processes": [{"id": 200, "image": "C:\\Apps\\reader.exe"}, {"id": 300, "image": "C:\\Apps\\other.exe"}],
  "windows": [{"handle": 10, "process": 200, "title": "Reader", "rect": [0, 0, 800, 600]},
              {"handle": 20, "process": 300, "title": "Other", "rect": [900, 0, 1200, 300]}],
  "accessibles": [
    {"id": "client", "window": 10, "childIds": 2},
    {"id": "doc", "parent": "client", "text": "hello brave new world", "selections": [[0, 5]],
     "characterBox": [100, 200, 10, 20]},
    {"id": "note", "parent": "client", "text": "a longer note text", "characterBox": [100, 400, 10, 20]}
  ],
  "foreground": 10
})";

// Has no text, selections or window until the caller sets them, so by itself it stands for an
// element that the walk passes through without finding a text interface.
AccessibleSpec object(std::string id, std::optional<std::string> parent) {
    AccessibleSpec spec;
    spec.id = std::move(id);
    spec.parent = std::move(parent);
    return spec;
}

// Character n gets a box 10 wide and 20 high starting at x + 10n, which is how the expected
// rectangles below are worked out. With x = 100, the character at offset 4 spans 140 to 150.
AccessibleSpec text_object(std::string id, std::string parent, std::string text,
                           std::vector<Ia2SelectionSpec> selections, std::int32_t x,
                           std::int32_t y) {
    AccessibleSpec spec = object(std::move(id), std::move(parent));
    spec.text = std::move(text);
    spec.selections = std::move(selections);
    spec.character_box = {x, y, 10, 20};
    return spec;
}

MouseGesture drag(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    return MouseGesture{x0, y0, x1, y1, MouseGestureKind::Drag};
}

// Advances the virtual clock on every look at it, as a slow walk would.
class SteppingClock final : public platform::Clock {
  public:
    SteppingClock(std::shared_ptr<SimDesktop> desktop, std::chrono::milliseconds step)
        : desktop_(std::move(desktop)), step_(step) {}
    std::chrono::steady_clock::time_point steady_now() override {
        // Time moves before it is read, so two successive looks are always one step apart and a
        // deadline is reached after a fixed number of looks, without real waiting.
        desktop_->advance(step_);
        return desktop_->steady_now();
    }
    std::chrono::system_clock::time_point system_now() override { return desktop_->system_now(); }
    void sleep_for(std::chrono::nanoseconds d) override { desktop_->sleep_for(d); }

  private:
    std::shared_ptr<SimDesktop> desktop_;
    std::chrono::milliseconds step_;
};

class Ia2CaptureTest : public ::testing::Test {
  public:  // the case tables arrange through the fixture
    void SetUp() override {
        // Replaces the whole desktop, which also drops earlier injected failures, hooks and call
        // counts. Tests with several cases call this again between them for that reason.
        desktop = test::load_desktop_script(reader_desktop);
        platform = desktop->desktop();
        request = Ia2Request{};
        request.max_selection_characters = 18000;
        cursor.reset();
    }

    Ia2Result run(std::chrono::nanoseconds wait = 1800ms) {
        // 10 and 200 are the Reader window and its process in `reader_desktop`; the capture
        // expects both to stay the target. State set on the fixture before this call is what the
        // run sees, and the desktop carries over to the next run.
        return ia2_capture_worker(platform, 10, 200, request, cursor, wait);
    }
    desktop::sim::SimAccessibility& objects() { return desktop->accessibility(); }

    // Shares its name with the namespace. `desktop::` in the members still finds the namespace,
    // because lookup before `::` ignores variables.
    std::shared_ptr<SimDesktop> desktop;
    // A separate value beside the simulation, so a test can swap one part of it, as the time limit
    // test does with the clock, while the rest still leads to the same simulated desktop.
    desktop::Desktop platform;
    Ia2Request request;
    std::optional<desktop::Point> cursor;
};

TEST_F(Ia2CaptureTest, ReadsTheSelectedRangeWithItsCharacterBoxes) {
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->text, "hello");
    // Offsets 0 and 4 have the boxes 100 to 110 and 140 to 150; their union is 100 to 150. The end
    // offset 5 is exclusive and its box must not widen the result.
    EXPECT_EQ(result->rect, (AnchorRect{100, 200, 150, 220}));  // first and last character together

    // A single character uses its own box twice.
    objects().set_selections("doc", {{2, 3}});
    result = run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->rect, (AnchorRect{120, 200, 130, 220}));

    // Only one of the two boxes can be read: that one alone.
    objects().set_selections("doc", {{0, 5}});
    // The failure is used up by one call. The first character's box is asked for first, so that
    // one is lost and the rectangle is the box of the last character, 140 to 150.
    desktop->fail({Call::Ia2GetCharacterExtents, "doc", 0x80004005u, 1, {}});
    result = run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->rect, (AnchorRect{140, 200, 150, 220}));
}

TEST_F(Ia2CaptureTest, RootObjectIsTheClientObjectElseTheWindowObject) {
    objects().remove("client");
    AccessibleSpec frame = object("frame", std::nullopt);
    frame.window = 10;
    // Makes the object answer for the window itself rather than for its client area, so the
    // capture reaches it only after the client object was not found.
    frame.object = desktop::sim::AccessibleRoot::Window;
    objects().add(frame);
    objects().add(text_object("doc", "frame", "from the window object", {{0, 4}}, 0, 0));
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->text, "from");

    // Neither: noTextPattern, or accessDenied when a call was refused.
    objects().remove("frame");
    EXPECT_EQ(run().error(), no_text_pattern_error());
    // One refusal is enough: the other root lookup merely finds nothing, yet the result tells of
    // the refusal instead of a missing text pattern.
    desktop->fail({Call::AccessibleObjectFromWindow, "10", 0x80070005u, 1, {}});
    EXPECT_EQ(run().error(), access_denied_failure());
}

TEST_F(Ia2CaptureTest, WithoutACandidateTheFlagsDecideInOrder) {
    struct Case {
        const char* name;
        std::function<void(Ia2CaptureTest&)> arrange;
        domain::SelectionUnavailable expected;
    };
    const Case cases[] = {
        {"protected field, its children unread",
         [](Ia2CaptureTest& t) {
             // The child added next holds a valid selection. Were the walk to go below a protected
             // object, that selection would become a candidate and the result would be a success.
             t.objects().set_state("doc", 0x2000'0000u);
             t.objects().add(text_object("inside", "doc", "secret", {{0, 6}}, 0, 0));
         },
         protected_field_failure()},
        {"range longer than the limit",
         [](Ia2CaptureTest& t) { t.request.max_selection_characters = 4; },
         selection_too_long_failure()},
        {"no usable character box",
         [](Ia2CaptureTest& t) {
             // A count of -1 keeps the failure in force, so neither end of the range has a box.
             // With a count of 1 the other box would still do, as the first test shows.
             t.desktop->fail({Call::Ia2GetCharacterExtents, "doc", 0x80004005u, -1, {}});
         },
         missing_bounds_failure()},
        {"reversed and out-of-range offsets",
         [](Ia2CaptureTest& t) {
             // The text has 21 characters. The four ranges are reversed, empty, negative at the
             // start and past the end; each is dropped rather than clamped, so nothing counts as
             // selected.
             t.objects().set_selections("doc", {{5, 0}, {3, 3}, {-1, 2}, {0, 99}});
         },
         ia2_empty_selection_failure()},
        {"no text interface anywhere",
         [](Ia2CaptureTest& t) {
             // Adding under an existing id replaces the object, which takes the text away from
             // both documents.
             t.objects().add(object("doc", "client"));
             t.objects().add(object("note", "client"));
         },
         no_text_pattern_error()},
        {"access refused on the way, before every other flag",
         [](Ia2CaptureTest& t) {
             // The note raises the protected flag while the doc raises the refused one, so the
             // case settles which of the two is reported.
             t.objects().set_state("note", 0x2000'0000u);
             t.objects().set_selections("note", {{0, 1}});
             t.desktop->fail({Call::QueryService, "doc", 0x80070005u, -1, {}});
         },
         access_denied_failure()},
        {"state refused: the object is skipped",
         [](Ia2CaptureTest& t) {
             // The doc's selection is intact, but an object whose state is unknown might be
             // protected, so its text is not considered.
             t.desktop->fail({Call::GetAccState, "doc", 0x80070005u, -1, {}});
         },
         access_denied_failure()},
        {"character count unreadable",
         [](Ia2CaptureTest& t) {
             // Without the count the end offset cannot be checked, so the range is not used. The
             // code is not an access refusal, which leaves the empty selection as the result.
             t.desktop->fail({Call::Ia2GetNCharacters, "doc", 0x80004005u, -1, {}});
         },
         ia2_empty_selection_failure()},
    };
    for (const Case& c : cases) {
        SetUp();
        c.arrange(*this);
        auto result = run();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        // Only a chosen range's text is ever fetched; a range too long is refused from its offsets.
        EXPECT_EQ(desktop->call_count(Call::Ia2GetText), 0u) << c.name;
    }
}

TEST_F(Ia2CaptureTest, ChoiceFollowsTheGestureThenTheCursorThenTheLength) {
    objects().set_selections("note", {{0, 8}});  // "a longer", longer than "hello"

    // A drag over "hello" picks it and ends the walk there.
    request.gesture = drag(90, 205, 110, 212);
    auto result = run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "hello");
    // The doc alone was asked for its selections. A count of 2 would mean the walk went on to the
    // note after the gesture had already settled the choice.
    EXPECT_EQ(desktop->call_count(Call::Ia2GetNSelections), 1u);

    // Without a gesture the range nearest the cursor wins...
    request.gesture = MouseGesture{};
    cursor = desktop::Point{500, 410};
    result = run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "a longer");
    // The note is closer sideways, 320 against 350, but 210 away vertically where "hello" is 10
    // away. Both axes count, so "hello" wins although it is shorter.
    cursor = desktop::Point{500, 190};
    EXPECT_EQ(run()->text, "hello");
    // ...and without a cursor the longer one.
    cursor.reset();
    EXPECT_EQ(run()->text, "a longer");
}

TEST_F(Ia2CaptureTest, ObjectReplacementCharactersGoWhiteSpaceStays) {
    objects().set_text_units("doc", u" a\uFFFCb \uFFFC tail");
    // The six units are space, a, U+FFFC, b, space, U+FFFC. Removing the two placeholders leaves "
    // ab " with its outer spaces, since the text is not trimmed.
    objects().set_selections("doc", {{0, 6}});
    auto result = run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, " ab ");

    // What remains after removal is a space and a tab. White space is kept within a text, but a
    // text of nothing else counts as empty.
    objects().set_text_units("doc", u"\uFFFC \uFFFC\t");
    objects().set_selections("doc", {{0, 4}});
    EXPECT_EQ(run().error(), ia2_empty_selection_failure());

    // The offsets are measured first: three emoji span six offsets.
    objects().set_text_units("doc", u"\xD83D\xDE00\xD83D\xDE00\xD83D\xDE00");
    objects().set_selections("doc", {{0, 6}});
    request.max_selection_characters = 6;
    EXPECT_EQ(run()->text, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    // The limit is compared with the offset span of 6 UTF-16 units, not with the 3 visible
    // characters, so 5 refuses what 6 lets through.
    request.max_selection_characters = 5;
    EXPECT_EQ(run().error(), selection_too_long_failure());
}

TEST_F(Ia2CaptureTest, TargetIsCheckedBeforeAndAfterTheRead) {
    struct Case {
        std::size_t skip;  // which look at the foreground sees the other window
        std::size_t texts_read;
    };
    // The first two looks at the foreground come before the text is fetched, so a switch there
    // leaves no text read. The third comes after it: the text was read once and is still
    // discarded.
    for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}}) {
        SetUp();
        desktop->before_call(Call::GetForegroundWindow, c.skip,
                             [this] { desktop->set_foreground(20); });
        auto result = run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ia2_stale_target_failure());
        EXPECT_EQ(result.error().message,
                  "The foreground application changed during selection capture.");
        EXPECT_EQ(desktop->call_count(Call::Ia2GetText), c.texts_read);
    }
}

TEST_F(Ia2CaptureTest, RefusedTextReadAndRefusedApartment) {
    // Each failure lasts for one call, so the runs do not disturb one another: the first is a
    // refusal, the second another error, the third a success without a string.
    desktop->fail({Call::Ia2GetText, "doc", 0x80070005u, 1, {}});
    EXPECT_EQ(run().error(), access_denied_failure());
    desktop->fail({Call::Ia2GetText, "doc", 0x80004005u, 1, {}});
    EXPECT_EQ(run().error(), no_text_pattern_error());
    desktop->fail({Call::Ia2GetText, "doc", 0u, 1, {}});  // a null string
    EXPECT_EQ(run().error(), ia2_empty_selection_failure());
    desktop->fail({Call::CoInitializeEx, std::nullopt, 0x80010106u, 1, {}});
    EXPECT_EQ(run().error(), access_denied_failure());
    // The first three runs looked up the root once each. The fourth added nothing, so a refused
    // apartment ends the capture before any accessible object is requested.
    EXPECT_EQ(desktop->call_count(Call::AccessibleObjectFromWindow), 3u);
}

TEST_F(Ia2CaptureTest, WalkIsBoundedByObjectsRangesAndTime) {
    // 600 children without text, and the selection behind them.
    AccessibleSpec client = object("client", std::nullopt);
    client.window = 10;
    objects().add(client);  // without simple children this time
    for (int i = 0; i < 600; ++i)
        objects().add(object("filler" + std::to_string(i), "client"));
    // Removing and adding again moves the doc behind the fillers in the child order; left in
    // place, it would be met before the object limit is reached.
    objects().remove("doc");
    objects().add(text_object("doc", "client", "hello brave new world", {{0, 5}}, 100, 200));
    EXPECT_EQ(run().error(), ia2_empty_selection_failure());  // only the note's text was met
    EXPECT_EQ(desktop->call_count(Call::QueryServiceProvider), max_walk_objects);

    // Sixteen ranges at most, all of them in one object here.
    SetUp();
    // Reversed ranges never become candidates, yet they use up the range limit. Otherwise an
    // object reporting endless useless ranges could hold the walk.
    objects().set_selections("doc", std::vector<Ia2SelectionSpec>(20, Ia2SelectionSpec{4, 2}));
    EXPECT_EQ(run().error(), ia2_empty_selection_failure());
    EXPECT_EQ(desktop->call_count(Call::Ia2GetSelection), max_walk_ranges);

    // A walk that runs out of time: each look at the clock takes 100 ms.
    SetUp();
    for (int i = 0; i < 20; ++i)
        objects().add(object("filler" + std::to_string(i), "client"));
    objects().remove("doc");
    // Set after `SetUp`, which would put the ordinary clock back, and bound to the new desktop so
    // that both share one virtual time.
    platform.clock = std::make_shared<SteppingClock>(desktop, 100ms);
    EXPECT_EQ(run(450ms).error(), capture_timed_out_failure());
    // With 450 ms and 100 ms a look, the time is spent after about five looks, well before the 22
    // objects are through. A walk checking the clock just at its end would visit them all.
    EXPECT_LT(desktop->call_count(Call::QueryServiceProvider), 10u);
}

TEST(Ia2Choice, KeysAreComparedInOrderWithoutOverflow) {
    const auto candidate = [](AnchorRect rect, std::int64_t length, std::size_t ordinal) {
        // The null object is enough here, as the choice rests on rectangle, length and ordinal.
        return AccessibleTextSelection{nullptr, rect, length, ordinal, 0, 0};
    };
    const AnchorRect a{0, 0, 10, 10};
    const AnchorRect b{100, 0, 110, 10};
    struct Case {
        const char* name;
        std::vector<AccessibleTextSelection> candidates;
        std::optional<AnchorRect> gesture;
        std::optional<desktop::Point> cursor;
        // An index into `candidates`, not an ordinal; the two differ in the case where the
        // ordinals are 3 and 1.
        std::size_t expected;
    };
    // Each case ties or contradicts the keys so that one key decides. In the last, the far
    // rectangle is nearly 2^32 away on both axes: that overflows 32 bits, and its squares summed
    // overflow 64. A wrapped distance could make it look nearer than the second, which is a few
    // pixels from the cursor.
    const Case cases[] = {
        {"gesture beats length and cursor",
         {candidate(a, 1, 0), candidate(b, 9, 1)},
         AnchorRect{5, 5, 6, 6},
         desktop::Point{105, 5},
         0},
        {"nearer cursor beats length",
         {candidate(a, 9, 0), candidate(b, 1, 1)},
         std::nullopt,
         desktop::Point{120, 5},
         1},
        {"equal distance: the longer",
         {candidate(a, 1, 0), candidate(a, 2, 1)},
         std::nullopt,
         desktop::Point{3, 3},
         1},
        {"equal length: the earlier ordinal",
         {candidate(a, 2, 3), candidate(a, 2, 1)},
         std::nullopt,
         std::nullopt,
         1},
        {"all equal: the first",
         {candidate(a, 2, 1), candidate(a, 2, 1)},
         std::nullopt,
         std::nullopt,
         0},
        {"distances at the 32-bit extremes",
         {candidate(AnchorRect{i32_max - 1, i32_max - 1, i32_max, i32_max}, 1, 0),
          candidate(AnchorRect{i32_min, i32_min, i32_min + 1, i32_min + 1}, 1, 1)},
         std::nullopt,
         desktop::Point{i32_min, i32_min + 5},
         1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_selection_candidate(c.candidates, c.gesture, c.cursor), c.expected)
            << c.name;
    }
}

TEST(Ia2Choice, GestureRectanglesSaturate) {
    EXPECT_EQ(gesture_rectangle(MouseGesture{}), std::nullopt);
    // A double click counts as a single pixel at its second point; the first point, 1 and 2, plays
    // no part.
    EXPECT_EQ(gesture_rectangle(MouseGesture{1, 2, 7, 8, MouseGestureKind::DoubleClick}),
              (AnchorRect{7, 8, 8, 9}));
    // The corners are sorted, so a drag to the left works too. Right and bottom are exclusive,
    // hence 100 + 1 and 260 + 1, which also keeps a perfectly straight drag from having an empty
    // rectangle.
    EXPECT_EQ(gesture_rectangle(drag(100, 200, 40, 260)), (AnchorRect{40, 200, 101, 261}));
    // Adding 1 to the largest coordinate would overflow, so the edge stays at the maximum.
    EXPECT_EQ(gesture_rectangle(drag(0, 0, i32_max, i32_max)),
              (AnchorRect{0, 0, i32_max, i32_max}));
}

// A child handed out by AccessibleChildren, answering the IAccessible query as told.
class FakeDispatch final : public desktop::Dispatch {
  public:
    explicit FakeDispatch(desktop::ComResult<desktop::AccessiblePtr> answer)
        : answer_(std::move(answer)) {}
    desktop::ComResult<desktop::AccessiblePtr> query_accessible() override { return answer_; }

  private:
    desktop::ComResult<desktop::AccessiblePtr> answer_;
};

// Offers no service, state or children. The test below compares pointers, so identity is what
// matters about it.
class FakeAccessible final : public desktop::Accessible {
  public:
    desktop::ComResult<desktop::ServiceProviderPtr> query_service_provider() override {
        return desktop::ServiceProviderPtr{};
    }
    desktop::ComResult<desktop::Variant> get_acc_state(std::int32_t) override {
        return desktop::Variant{};
    }
    desktop::ComResult<std::int32_t> get_acc_child_count() override { return 0; }
};

TEST(Ia2Children, OnlyObjectsAnsweringForIAccessibleAreKept) {
    auto first = std::make_shared<FakeAccessible>();
    auto second = std::make_shared<FakeAccessible>();
    // Slots start out as Empty, so one that is never filled in reads as a non-object rather than
    // as garbage.
    std::vector<desktop::Variant> children = make_variant_array(6);
    for (const desktop::Variant& v : children)
        EXPECT_EQ(v.type, desktop::Variant::Type::Empty);
    // A simple child is a number without an object of its own, so there is nothing to query. The
    // slots after it cover a null dispatch, a failed query and a query that succeeds with a null
    // pointer; each of these is dropped.
    children[0] = {desktop::Variant::Type::I4, 3, nullptr};
    children[1] = {desktop::Variant::Type::Dispatch, 0, std::make_shared<FakeDispatch>(first)};
    children[2] = {desktop::Variant::Type::Dispatch, 0, nullptr};
    children[3] = {
        desktop::Variant::Type::Dispatch, 0,
        std::make_shared<FakeDispatch>(std::unexpected(desktop::hresult::e_nointerface))};
    children[4] = {desktop::Variant::Type::Dispatch, 0,
                   std::make_shared<FakeDispatch>(desktop::AccessiblePtr{})};
    children[5] = {desktop::Variant::Type::Dispatch, 0, std::make_shared<FakeDispatch>(second)};
    const auto kept = collect_accessible_children(children);
    ASSERT_EQ(kept.size(), 2u);
    // The survivors from slots 1 and 5 close up without gaps and keep their order, which the walk
    // depends on when it meets children in turn.
    EXPECT_EQ(kept[0], first);
    EXPECT_EQ(kept[1], second);
}

}  // namespace
}  // namespace velnara::capture
