// Runs in every page the program makes; `pyloPage` counts them. Asked for a 'change', the first
// page types a renderer path on Settings without committing it and hands back at once; any other
// page reports what it shows: its section, that path field's value and the state snapshot.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (find) => {
  for (let i = 0; i < 400; ++i) {
    const found = find();
    if (found) return found;
    await sleep(50);
  }
  throw new Error('the page did not show what the script waits for');
};
const call = async (cmd, args) =>
  JSON.parse(await window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
const pathField = () => {
  const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Renderer override path');
  return label ? document.getElementById(label.htmlFor) : null;
};
if (pyloPage === 1 && PYLO_FIRST === 'change') {
  const nav = await until(() =>
    [...document.querySelectorAll('nav button')].find((b) => b.textContent.trim() === 'Settings'));
  nav.click();
  const field = await until(pathField);
  field.focus();
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  setter.call(field, '/bin/sh');
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await sleep(0);
  return { page: pyloPage, changed: true };
}
const page = await until(() => document.querySelector('#root .page'));
const field = pathField();
return {
  page: pyloPage,
  section: page.dataset.section,
  path: field ? field.value : null,
  state: await call('get_app_state'),
};
