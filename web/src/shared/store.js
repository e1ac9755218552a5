// One value of page state owned by one store. It changes only through
// `dispatch`, which hands the action to the page's reducer; a part that draws
// a piece of it subscribes and draws what changed.
export class Store {
  #reduce;
  #state;
  #listeners = new Set();

  constructor(reduce, state) {
    this.#reduce = reduce;
    this.#state = state;
  }

  get state() {
    return this.#state;
  }

  // Listeners are called with the new and the previous state and the action
  // between them, only when the action changed something.
  dispatch(action) {
    const previous = this.#state;
    const next = this.#reduce(previous, action);
    if (next === previous) return;
    this.#state = next;
    for (const listener of [...this.#listeners]) listener(next, previous, action);
  }

  subscribe(listener) {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }
}

// `draw`, called once when the step that asked for it ends (a microtask,
// before any frame), however many times it was asked for meanwhile: a step
// that dispatches several actions is drawn once.
export function drawnOncePerStep(draw) {
  let queued = false;
  return () => {
    if (queued) return;
    queued = true;
    queueMicrotask(() => {
      queued = false;
      draw();
    });
  };
}
