export function isNearBottom(element, threshold = 48) {
  return element.scrollHeight - element.clientHeight - element.scrollTop <= threshold;
}

// Keeps the message list at its end while an answer grows, unless the user
// scrolled away. The scroll after a redraw waits one frame so that it measures
// the new content; a scroll, follow or stop in between makes it stale.
//
// Reading the list's geometry lays the page out when a write preceded it, and
// a long answer takes long to lay out. The follower reads it once after each
// redraw's writes (where the scroll needs it anyway) or on a scroll event, and
// the next redraw starts from that reading instead of reading again.
export class ScrollFollower {
  constructor({ requestFrame, cancelFrame, bottomThresholdPx = 48 } = {}) {
    this.followingOutput = true;
    this.userScrollRevision = 0;
    this.pendingFrame = null;
    this.requestFrame = requestFrame ?? ((callback) => globalThis.requestAnimationFrame(callback));
    this.cancelFrame = cancelFrame ?? ((handle) => globalThis.cancelAnimationFrame(handle));
    this.bottomThresholdPx = bottomThresholdPx;
    this.followedScrollTop = null;
    // The position read after the last write: { scrollTop, nearBottom }.
    this.measured = null;
  }

  measure(element) {
    const scrollTop = element.scrollTop;
    this.measured = {
      scrollTop,
      nearBottom: element.scrollHeight - element.clientHeight - scrollTop <= this.bottomThresholdPx,
    };
    return this.measured;
  }

  get isFollowingOutput() {
    return this.followingOutput;
  }

  // A scroll event arrives a frame after the scroll. One that only reports a
  // position the list had while it was following at its end (the follower's
  // own scroll, or the engine pulling the position back when a redraw made
  // the content shorter) is not the user's: counting it would measure that
  // old position against newer, longer content and stop following.
  observeScroll(element) {
    const known = this.followedScrollTop;
    this.followedScrollTop = null;
    if (known !== null && element.scrollTop === known) return;
    this.userScrollRevision += 1;
    this.followingOutput = this.measure(element).nearBottom;
  }

  stopFollowing() {
    this.userScrollRevision += 1;
    this.followingOutput = false;
    this.cancelPendingFrame();
  }

  followLatest() {
    this.userScrollRevision += 1;
    this.followingOutput = true;
    this.cancelPendingFrame();
  }

  // Called before the redraw writes: the position is the one read after the
  // last write, read now only when a redraw wrote since.
  beforeRender(element) {
    this.cancelPendingFrame();
    const { scrollTop, nearBottom } = this.measured ?? this.measure(element);
    // The redraw writes next: what was read no longer holds after it.
    this.measured = null;
    if (this.followingOutput && nearBottom) this.followedScrollTop = scrollTop;
    return {
      followingOutput: this.followingOutput,
      scrollTop,
      userScrollRevision: this.userScrollRevision,
    };
  }

  // `inFrame`: the redraw runs in an animation frame already, where the new
  // content can be measured at once; scrolling then puts it on screen in the
  // frame that draws it rather than one frame later.
  afterRender(element, snapshot, inFrame = false) {
    this.cancelPendingFrame();
    const restore = () => {
      if (snapshot.userScrollRevision !== this.userScrollRevision) return;
      // The one layout of the redraw: read after all its writes.
      element.scrollTop = snapshot.followingOutput ? element.scrollHeight : snapshot.scrollTop;
      const { scrollTop } = this.measure(element);
      if (snapshot.followingOutput) this.followedScrollTop = scrollTop;
    };
    if (inFrame) {
      restore();
      return;
    }
    this.pendingFrame = this.requestFrame(() => {
      this.pendingFrame = null;
      restore();
    });
  }

  // Content changed height outside a redraw: while the list follows the
  // output it stays at its end (true), otherwise it is left alone (false).
  holdEnd(element) {
    if (!this.followingOutput) return false;
    element.scrollTop = element.scrollHeight;
    this.followedScrollTop = this.measure(element).scrollTop;
    return true;
  }

  reset() {
    this.followLatest();
  }

  cancelPendingFrame() {
    if (this.pendingFrame === null) return;
    this.cancelFrame(this.pendingFrame);
    this.pendingFrame = null;
  }
}
