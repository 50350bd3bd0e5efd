// Runs in the program's page through its end-to-end test hook. It makes one change as a user
// does, through the page's own controls, and hands back at once: the test then quits or closes
// the window before the page's autosave pause has run out.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (find) => {
  for (let i = 0; i < 400; ++i) {
    const found = find();
    if (found) return found;
    await sleep(50);
  }
  throw new Error('the page did not show what the script waits for');
};
const nav = await until(() =>
  [...document.querySelectorAll('nav button')].find((b) => b.textContent.trim() === 'Settings'));
nav.click();
await until(() => document.querySelector('.page'));
const change = PYLO_CHANGE;
if (change === 'path') {
  // Typed into the field, which keeps the focus: nothing is committed yet.
  const label = await until(() =>
    [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Renderer override path'));
  const field = document.getElementById(label.htmlFor);
  field.focus();
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  setter.call(field, '/bin/sh');
  field.dispatchEvent(new Event('input', { bubbles: true }));
} else {
  const box = await until(() =>
    [...document.querySelectorAll('label')].find((l) => l.textContent.includes('Keep running in tray when closing the window')));
  const input = box.querySelector('input') ?? document.getElementById(box.htmlFor);
  if (!input.checked) throw new Error('keep running in tray was off to begin with');
  input.click();
}
await sleep(0);
return { changed: change };
