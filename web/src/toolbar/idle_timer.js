// Hides the toolbar when the user does not engage with it. Sessions count
// captures: a timer or check started for an older capture does nothing.
export const IDLE_TIMEOUT_MS = 2000;

export class IdleTimer {
  constructor(onIdle, timeoutMs = IDLE_TIMEOUT_MS) {
    this.timeoutId = null;
    this.pauseReasons = new Set();
    this.session = 0;
    this.onIdle = onIdle;
    this.timeoutMs = timeoutMs;
  }

  startSession() {
    this.session += 1;
    this.pauseReasons.clear();
    this.clearTimer();
    this.schedule();
    return this.session;
  }

  reset() {
    this.clearTimer();
    this.schedule();
  }

  pause(reason) {
    this.pauseReasons.add(reason);
    this.clearTimer();
  }

  resume(reason) {
    this.pauseReasons.delete(reason);
    this.schedule();
  }

  cancel() {
    this.session += 1;
    this.clearTimer();
    this.pauseReasons.clear();
  }

  isCurrentSession(session) {
    return session === this.session;
  }

  isPaused() {
    return this.pauseReasons.size > 0;
  }

  schedule() {
    if (this.isPaused() || this.timeoutId !== null) return;
    const session = this.session;
    this.timeoutId = setTimeout(() => {
      this.timeoutId = null;
      if (this.isCurrentSession(session)) this.onIdle(session);
    }, this.timeoutMs);
  }

  clearTimer() {
    if (this.timeoutId === null) return;
    clearTimeout(this.timeoutId);
    this.timeoutId = null;
  }
}

// The cursor keeps the toolbar only when it rests on the window after having
// moved since the capture; the window's right and bottom edges are outside.
export function cursorHoldsToolbar(cursor, captureCursor, position, size) {
  if (!captureCursor) return false;
  const moved = Math.abs(cursor.x - captureCursor.x) >= 2 || Math.abs(cursor.y - captureCursor.y) >= 2;
  const inside =
    cursor.x >= position.x &&
    cursor.x < position.x + size.width &&
    cursor.y >= position.y &&
    cursor.y < position.y + size.height;
  return moved && inside;
}
