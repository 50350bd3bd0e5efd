// Runs in the program's page through its end-to-end test hook, on a locked keyring whose every
// prompt a stand-in user declines after a while (longer than WebKit keeps a script context it no
// longer uses). Unlock is pressed, and again while its prompt is open; nothing else happens until
// both have their answers, and then for a while longer; then commands of each kind (answered at
// once, on a runtime thread, not known). Hands back what each was answered.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const post = (cmd) => window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd, args: {} }));
const first = post('unlock_keyring');
await sleep(1000);
const second = post('unlock_keyring');
const codes = (await Promise.all([first, second])).map((text) => JSON.parse(text).code ?? null);
await sleep(PYLO_QUIET_MS);
const others = await Promise.all(['get_history', 'get_app_state', 'no_such_command'].map(post));
return { codes, others: others.map((text) => JSON.parse(text).ok) };
