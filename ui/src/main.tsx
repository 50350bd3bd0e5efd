import { render } from 'preact';
import './styles.css';
import { installBridge, invoke, listen } from './bridge';
import { App } from './App';
import { Controller } from './logic/controller';
import type { Section } from './types';

// How long the first frame waits for the first snapshot before the loading line is drawn.
const FIRST_FRAME_GRACE_MS = 100;

installBridge();
// The first refresh goes out now, before anything is drawn, so the first snapshot is on its way
// while the page gets ready.
const controller = new Controller({ invoke, listen });
controller.start();
// The page opens on the section it was left on: the section is kept in the page's address (its
// fragment), which the program keeps when it ends a page and opens the next one on.
const SECTION_IDS: readonly string[] = [
  'dashboard',
  'auto',
  'server',
  'history',
  'settings',
  'logs',
] satisfies Section[];
const keptSection = location.hash.slice(1);
if (SECTION_IDS.includes(keptSection)) controller.setSection(keptSection as Section);
let addressedSection = controller.getState().section;
controller.subscribe((s) => {
  if (s.section === addressedSection) return;
  addressedSection = s.section;
  history.replaceState(null, '', `#${s.section}`);
});
// The shell asks the page to store what the user changed and is not stored yet before the
// program quits or closes its window; it waits for the promise, for a bounded time.
(window as unknown as { __pyloFlush?: () => Promise<void> }).__pyloFlush = () => controller.flush();
const root = document.getElementById('root');
if (root) {
  // The local snapshot is nearly always answered within a few milliseconds: the first frame then
  // shows the page at once, instead of a loading frame that would hold up the page's own. A slow
  // or failed first load still shows the loading line (or its failure) as before.
  let drawn = false;
  const draw = () => {
    if (drawn) return;
    drawn = true;
    off();
    clearTimeout(timer);
    render(<App controller={controller} />, root);
  };
  const off = controller.subscribe((s) => {
    if (s.snapshot !== null || s.firstLoadFailed) queueMicrotask(draw);
  });
  const timer = setTimeout(draw, FIRST_FRAME_GRACE_MS);
}
