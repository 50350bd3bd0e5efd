// Where the focus goes when the element holding it goes away (a closed message, a hidden banner, a
// dialog whose opener is now disabled): to the next element that can take it, with its ring drawn,
// never to the page's body.

export const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

/** Whether the element can take the focus now: focusable, shown, and not behind a dialog. */
export function canFocus(el: Element | null): el is HTMLElement {
  return (
    el instanceof HTMLElement &&
    el.isConnected &&
    el.matches(FOCUSABLE) &&
    el.closest('[inert]') === null &&
    el.getClientRects().length > 0
  );
}

/** Focuses the element and draws its ring until it loses the focus: a focus the page moves after a
 * pointer press would otherwise show none, and the user would not see where it went. */
export function focusWithRing(el: HTMLElement): void {
  el.classList.add('focus-ring');
  el.addEventListener('blur', () => el.classList.remove('focus-ring'), { once: true });
  el.focus({ preventScroll: true });
}

/** The workspace's focusable elements after `el` in document order, outside it: taken while `el`
 * is still shown, so that once it is gone the focus can go to the first of them still there. */
export function focusablesAfter(el: Element | null): HTMLElement[] {
  const workspace = document.querySelector('.workspace');
  if (!el || !workspace) return [];
  return Array.from(workspace.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (item) => !el.contains(item) && (el.compareDocumentPosition(item) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0,
  );
}

/** Whether the focus is lost: on the body, or on an element that can no longer take it (a button
 * disabled under it, the workspace itself). */
function focusLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !canFocus(active);
}

function focusFirstOf(candidates: HTMLElement[]): void {
  const target =
    candidates.find(canFocus) ??
    Array.from(document.querySelectorAll<HTMLElement>(`.workspace ${FOCUSABLE.split(', ').join(', .workspace ')}`)).find(canFocus);
  if (target) focusWithRing(target);
}

/** Moves the focus now to the first of `candidates` that can take it, else to the workspace's
 * first element that can; called just before the element holding it goes away. After the next
 * drawing it is moved again if it was lost meanwhile. */
export function moveFocusTo(candidates: HTMLElement[]): void {
  focusFirstOf(candidates);
  requestAnimationFrame(() => {
    if (focusLost()) focusFirstOf(candidates);
  });
}

/** After the next drawing, if the focus was lost (its element went away or was disabled), moves it
 * as `moveFocusTo` does. */
export function keepFocusAfter(candidates: HTMLElement[]): void {
  requestAnimationFrame(() => {
    if (focusLost()) focusFirstOf(candidates);
  });
}

/** For a field that shows a suggested value (the renderer name taken from the account): the whole
 * text is selected when the field takes the focus, so that typing replaces it. The pointer press
 * that focused the field would drop the selection at its release; that release is let go by. */
export function selectPrefilled(prefilled: boolean): {
  onFocus?: (e: FocusEvent) => void;
  onMouseUp?: (e: MouseEvent) => void;
} {
  if (!prefilled) return {};
  return {
    onFocus: (e) => {
      const field = e.currentTarget as HTMLInputElement;
      field.select();
      field.dataset.selected = 'focus';
    },
    onMouseUp: (e) => {
      const field = e.currentTarget as HTMLInputElement;
      if (field.dataset.selected !== 'focus') return;
      delete field.dataset.selected;
      e.preventDefault();
    },
  };
}

/** Tab on the page's last element goes to its first, Shift+Tab on the first to its last: the page
 * is the whole window, and a step out of it would leave the focus on nothing the user can see or
 * use. Open dialogs cycle their own elements. */
export function wrapPageTab(e: KeyboardEvent): void {
  if (e.key !== 'Tab' || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
  if (document.querySelector('[role="dialog"]') !== null) return;
  const app = document.querySelector('.app');
  if (!app) return;
  const items = Array.from(app.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(canFocus);
  if (items.length === 0) return;
  const from = e.shiftKey ? items[0] : items[items.length - 1];
  if (document.activeElement !== from) return;
  e.preventDefault();
  focusWithRing(e.shiftKey ? items[items.length - 1] : items[0]);
}
