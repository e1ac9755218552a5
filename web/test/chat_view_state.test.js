import { test } from "node:test";
import assert from "node:assert/strict";
import { transferDisclosure, withDisclosure } from "../src/chat/disclosure_state.js";
import { ScrollFollower, isNearBottom } from "../src/chat/scroll_follower.js";

test("the open reasoning panels change only on a real change, and a key moves on transfer", () => {
  let keys = withDisclosure([], "request:r", true);
  assert.deepEqual(keys, ["request:r"]);
  assert.equal(withDisclosure(keys, "request:r", true), keys, "a redraw reopening the panel is no user action");
  keys = transferDisclosure(keys, "request:r", "message:m");
  assert.deepEqual(keys, ["message:m"]);
  assert.equal(transferDisclosure(keys, "request:absent", "message:other"), keys);
  const closed = withDisclosure(keys, "message:m", false);
  assert.deepEqual(closed, []);
  assert.equal(withDisclosure(closed, "message:m", false), closed);
  assert.deepEqual(keys, ["message:m"], "the list given is never changed");
});

function fakeFrames() {
  const frames = new Map();
  let next = 1;
  return {
    requestFrame: (callback) => {
      frames.set(next, callback);
      return next++;
    },
    cancelFrame: (handle) => frames.delete(handle),
    run() {
      const pending = [...frames.values()];
      frames.clear();
      pending.forEach((callback) => callback());
    },
    get size() {
      return frames.size;
    },
  };
}

const list = (scrollTop, scrollHeight = 1000, clientHeight = 400) => ({ scrollTop, scrollHeight, clientHeight });

test("isNearBottom counts 48 px from the end as the end", () => {
  assert.equal(isNearBottom(list(552)), true);
  assert.equal(isNearBottom(list(551)), false);
  assert.equal(isNearBottom(list(0, 300, 400)), true, "a list shorter than its box is at its end");
});

test("ScrollFollower follows after a redraw unless the user scrolled away", () => {
  const frames = fakeFrames();
  const follower = new ScrollFollower(frames);
  const element = list(600);

  let snapshot = follower.beforeRender(element);
  element.scrollHeight = 1500;
  follower.afterRender(element, snapshot);
  follower.afterRender(element, snapshot);
  assert.equal(frames.size, 1, "at most one deferred scroll");
  frames.run();
  assert.equal(element.scrollTop, 1500);

  // The user scrolls up: following stops, and a redraw restores the position.
  element.scrollTop = 200;
  follower.observeScroll(element);
  assert.equal(follower.isFollowingOutput, false);
  snapshot = follower.beforeRender(element);
  element.scrollTop = 0; // replaced content resets the position
  follower.afterRender(element, snapshot);
  frames.run();
  assert.equal(element.scrollTop, 200);

  // A scroll between the redraw and its frame makes the deferred scroll stale.
  snapshot = follower.beforeRender(element);
  follower.afterRender(element, snapshot);
  element.scrollTop = 300;
  follower.observeScroll(element);
  frames.run();
  assert.equal(element.scrollTop, 300);

  // The scroll event of the follower's own scroll arrives after a newer
  // redraw: it must not drop that redraw's scroll.
  follower.followLatest();
  snapshot = follower.beforeRender(element);
  element.scrollHeight = 1600;
  follower.afterRender(element, snapshot);
  frames.run();
  snapshot = follower.beforeRender(element);
  element.scrollHeight = 1700;
  follower.afterRender(element, snapshot);
  follower.observeScroll(element);
  frames.run();
  assert.equal(element.scrollTop, 1700);

  // A redraw made the content shorter and the engine pulled the position back
  // to the end; its scroll event arrives after the content grew again (the
  // next redraw came before the frame of the first).
  snapshot = follower.beforeRender(element);
  element.scrollHeight = 1500;
  element.scrollTop = 1100;
  follower.afterRender(element, snapshot);
  snapshot = follower.beforeRender(element);
  element.scrollHeight = 1800;
  follower.afterRender(element, snapshot);
  follower.observeScroll(element);
  assert.equal(follower.isFollowingOutput, true);
  frames.run();
  assert.equal(element.scrollTop, 1800);

  follower.followLatest();
  assert.equal(follower.isFollowingOutput, true);
  snapshot = follower.beforeRender(element);
  follower.afterRender(element, snapshot);
  follower.stopFollowing();
  assert.equal(frames.size, 0, "stop cancels the pending frame");
  assert.equal(follower.isFollowingOutput, false);
  follower.reset();
  assert.equal(follower.isFollowingOutput, true);
});

// A list whose geometry reads lay the page out when a write came before them.
function laidOutList() {
  const state = { height: 1000, top: 600, dirty: false, layouts: 0 };
  const read = (value) => {
    if (state.dirty) state.layouts += 1;
    state.dirty = false;
    return value;
  };
  const element = {
    get scrollHeight() {
      return read(state.height);
    },
    get clientHeight() {
      return read(400);
    },
    get scrollTop() {
      return read(Math.max(0, Math.min(state.top, state.height - 400)));
    },
    set scrollTop(value) {
      state.top = value;
    },
  };
  return { element, state, write: () => (state.dirty = true) };
}

test("ScrollFollower lays the list out once per redraw, after the redraw's writes", () => {
  for (const inFrame of [true, false]) {
    const frames = fakeFrames();
    const follower = new ScrollFollower(frames);
    const { element, state, write } = laidOutList();
    for (let i = 0; i < 5; i += 1) {
      write(); // the page changes something else before the list's redraw
      const snapshot = follower.beforeRender(element);
      state.height += 100;
      write();
      follower.afterRender(element, snapshot, inFrame);
      frames.run();
      assert.equal(element.scrollTop, state.height - 400, "the end stays in view");
    }
    assert.equal(state.layouts, 1 + 5, `inFrame ${inFrame}: one layout to start, then one per redraw`);
    // A scroll of the user's is read; the next redraw starts from that reading.
    state.top = 100;
    follower.observeScroll(element);
    const before = state.layouts;
    write();
    const snapshot = follower.beforeRender(element);
    write();
    follower.afterRender(element, snapshot, inFrame);
    frames.run();
    assert.equal(state.layouts - before, 1);
    assert.equal(element.scrollTop, 100);
  }
});

test("ScrollFollower scrolls at once when the redraw runs in an animation frame", () => {
  const frames = fakeFrames();
  const follower = new ScrollFollower(frames);
  const element = list(600);
  let snapshot = follower.beforeRender(element);
  follower.afterRender(element, snapshot);
  snapshot = follower.beforeRender(element);
  element.scrollHeight = 1500;
  follower.afterRender(element, snapshot, true);
  assert.equal(element.scrollTop, 1500, "the new end is in view in the frame that draws it");
  assert.equal(frames.size, 0, "and no older deferred scroll is left to run");

  element.scrollTop = 200;
  follower.observeScroll(element);
  snapshot = follower.beforeRender(element);
  element.scrollTop = 0;
  follower.afterRender(element, snapshot, true);
  assert.equal(element.scrollTop, 200, "a user who scrolled away stays where they were");
});
