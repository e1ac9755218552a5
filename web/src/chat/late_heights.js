// A long unbroken run's stretches are laid out only near the view and count
// at an estimated height until then (see chat.css), so the list's content
// changes height outside any redraw: when the user scrolls to them, selects
// them or resizes the window. When one takes its real height, the list keeps
// its end in view while it follows the output, and otherwise keeps in place
// what is in view, as if nothing above it had moved.
export function keepViewAsRunPartsSettle(list, follower, partClass = "run-part") {
  const heights = new WeakMap();
  const resized = new ResizeObserver((entries) => {
    // Delivered after layout, in no set order: each changed stretch moved
    // the ones after it, so where it was is where it is, less what the
    // changes before it moved it. Reading the geometry lays out nothing.
    const changed = [];
    for (const { target, borderBoxSize } of entries) {
      const height = borderBoxSize?.[0]?.blockSize ?? target.getBoundingClientRect().height;
      const before = heights.get(target);
      heights.set(target, height);
      if (before !== undefined && before !== height && target.isConnected) changed.push({ target, height, before });
    }
    if (changed.length === 0) return;
    changed.sort((a, b) => (a.target.compareDocumentPosition(b.target) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
    const viewTop = list.getBoundingClientRect().top;
    let moved = 0;
    let shift = 0;
    for (const { target, height, before } of changed) {
      const wasAbove = target.getBoundingClientRect().top - moved + before <= viewTop;
      moved += height - before;
      if (wasAbove) shift += height - before;
    }
    if (!follower.holdEnd(list) && shift !== 0) list.scrollTop += shift;
  });
  const each = (node, visit) => {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    if (node.classList.contains(partClass)) visit(node);
    else for (const part of node.getElementsByClassName(partClass)) visit(part);
  };
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.removedNodes) each(node, (part) => resized.unobserve(part));
      for (const node of record.addedNodes) each(node, (part) => resized.observe(part));
    }
  }).observe(list, { childList: true, subtree: true });
}
