// Where the error banner lies. It takes no room of the page's, so neither its arrival nor its
// close moves anything; it is laid over the part of the workspace in view, fixed in the window,
// so that the page scrolls under it and it never moves while the user scrolls. It is placed when
// it arrives and again only when the page's section, the page's size or the window's size
// changes.
//
// It never covers what the user needs right then: the top bar (the page's title, Refresh, the
// saves' line under it), a status of the page (its pills, anything with the status role) and the
// control in use (under the pointer, focused, or the one the user pressed last). Of the places
// left it takes an empty one, over nothing of the page (space the page holds free, or the empty
// part below a short page), else the one over the fewest things of the page; the highest of
// those on a tie. When no place leaves all of those free, the one over the fewest of them.

const CONTROLS = 'button, a[href], input, select, textarea, summary, [role="button"]';
const STATUSES = '.pill, [role="status"]';
/** The gap kept between the banner and what it leaves free, and to the edges of the view. */
const MARGIN = 8;
const STEP = 2;

interface Band {
  top: number;
  bottom: number;
}

let lastUsed: Element | null = null;
let tracking = false;

/** Follows the control the user pressed last (WebKit does not focus a clicked button). */
export function trackControlUse(): void {
  if (tracking || typeof document === 'undefined') return;
  tracking = true;
  const note = (e: Event) => {
    const target = e.target instanceof Element ? e.target.closest(`${CONTROLS}, label`) : null;
    if (target && !target.closest('.error-banner')) lastUsed = target;
  };
  document.addEventListener('pointerdown', note, true);
  document.addEventListener('keydown', note, true);
}

function band(el: Element): Band | null {
  const r = el.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return null;
  return { top: r.top, bottom: r.bottom };
}

function bands(els: Iterable<Element>): Band[] {
  const out: Band[] = [];
  for (const el of els) {
    const b = band(el);
    if (b) out.push(b);
  }
  return out;
}

/** Whether the element shows something of its own: a control, a picture, or text. */
function showsSomething(el: Element): boolean {
  if (el.matches(`${CONTROLS}, ${STATUSES}, img, svg, progress`)) return true;
  for (const node of Array.from(el.childNodes))
    if (node.nodeType === Node.TEXT_NODE && (node.textContent ?? '').trim() !== '') return true;
  return false;
}

/** The controls in use: under the pointer, focused, and pressed last. */
function controlsInUse(workspace: HTMLElement): Element[] {
  const hovered = document.querySelectorAll(':hover');
  const deepest = hovered.length > 0 ? hovered[hovered.length - 1] : null;
  const out: Element[] = [];
  for (const el of [deepest?.closest(`${CONTROLS}, label`), document.activeElement, lastUsed]) {
    if (el instanceof Element && el !== workspace && workspace.contains(el)) out.push(el);
  }
  return out;
}

/** Lays `banner` (fixed in the window) over the part of `.workspace` in view by the rules above. */
export function placeBanner(banner: HTMLElement): void {
  const workspace = document.querySelector<HTMLElement>('.workspace');
  const topbar = workspace?.querySelector<HTMLElement>('.topbar');
  if (!workspace || !topbar) return;
  const box = workspace.getBoundingClientRect();
  const style = getComputedStyle(workspace);
  const padLeft = parseFloat(style.paddingLeft) || 0;
  const padRight = parseFloat(style.paddingRight) || 0;
  banner.style.left = `${box.left + workspace.clientLeft + padLeft}px`;
  banner.style.width = `${Math.max(0, workspace.clientWidth - padLeft - padRight)}px`;

  const height = banner.offsetHeight;
  const viewTop = Math.max(box.top + workspace.clientTop, 0) + MARGIN;
  const viewBottom = Math.min(box.top + workspace.clientTop + workspace.clientHeight, window.innerHeight) - MARGIN;

  const kept = [
    ...bands([topbar, ...Array.from(topbar.querySelectorAll('*'))]),
    ...bands(workspace.querySelectorAll(STATUSES)),
    ...bands(controlsInUse(workspace)),
  ];
  const things = bands(Array.from(workspace.querySelectorAll('*')).filter((el) => !topbar.contains(el) && showsSomething(el)));
  const over = (list: Band[], y: number) =>
    list.filter((b) => b.bottom + MARGIN > y && b.top - MARGIN < y + height).length;

  let best = viewTop;
  let bestKept = Infinity;
  let bestThings = Infinity;
  const last = Math.max(viewTop, viewBottom - height);
  for (let y = viewTop; y <= last; y += STEP) {
    const k = over(kept, y);
    if (k > bestKept) continue;
    const t = over(things, y);
    if (k < bestKept || t < bestThings) {
      best = y;
      bestKept = k;
      bestThings = t;
    }
  }
  banner.style.top = `${best}px`;
}
