// Where the error banner lies over the workspace. It takes no room of the page's, so neither its
// arrival nor its close moves anything; instead it is laid over the workspace in one of these
// places:
//   1. just under the top bar (over the top of the page),
//   2. over the top bar,
//   3. at the foot of the part of the workspace in view.
// Never over the control under the pointer nor the focused element; of the places left, the one
// over the fewest controls, the first of those on a tie. Each place is kept inside the part of
// the workspace in view (the workspace scrolls, or in the stacked layout the window does). When
// every place covers a control in use, the first is taken.

const CONTROLS = 'button, a[href], input, select, textarea, summary, [role="button"]';

/** The controls the banner should leave in view: the one under the pointer and the focused one. */
function controlsInUse(banner: HTMLElement, workspace: HTMLElement): DOMRect[] {
  const out: DOMRect[] = [];
  const hovered = document.querySelectorAll(':hover');
  const deepest = hovered.length > 0 ? hovered[hovered.length - 1] : null;
  const control = deepest?.closest(`${CONTROLS}, label`);
  for (const el of [control, document.activeElement]) {
    if (!(el instanceof HTMLElement) || el === workspace || !workspace.contains(el) || banner.contains(el)) continue;
    out.push(el.getBoundingClientRect());
  }
  return out;
}

/** Lays `banner` (absolutely placed in `.workspace`) over the workspace by the rules above. */
export function placeBanner(banner: HTMLElement): void {
  const workspace = banner.closest<HTMLElement>('.workspace');
  const topbar = workspace?.querySelector<HTMLElement>('.topbar');
  if (!workspace || !topbar) return;
  const box = workspace.getBoundingClientRect();
  const margin = 8;
  const inViewTop = Math.max(box.top + workspace.clientTop, 0) + margin;
  const inViewBottom = Math.min(box.bottom, window.innerHeight) - margin;
  const height = banner.offsetHeight;
  const bar = topbar.getBoundingClientRect();
  const inView = (y: number) => Math.max(inViewTop, Math.min(y, inViewBottom - height));
  const places = [inView(bar.bottom + 14), inView(bar.top), inView(inViewBottom - height)];
  const apart = (r: DOMRect, y: number) => r.bottom <= y || r.top >= y + height;
  const used = controlsInUse(banner, workspace);
  const free = places.filter((y) => used.every((r) => apart(r, y)));
  const others = Array.from(workspace.querySelectorAll(CONTROLS))
    .filter((el) => !banner.contains(el))
    .map((el) => el.getBoundingClientRect())
    .filter((r) => r.height > 0);
  const covered = (y: number) => others.filter((r) => !apart(r, y)).length;
  let y = free.length > 0 ? free[0] : places[0];
  for (const place of free) if (covered(place) < covered(y)) y = place;
  banner.style.top = `${y - box.top - workspace.clientTop + workspace.scrollTop}px`;
}
