// Runs in the program's page through its end-to-end test hook: the Auto Renderer page's Start
// button and the Stop command, through the real command bridge.
const call = async (cmd, args) =>
  JSON.parse(await window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = {};
const watcherStatus = async () => (await call('get_app_state')).value.runtime.watcherStatus;
const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);

for (let i = 0; i < 200 && !button('Auto Renderer'); ++i) await sleep(50);
button('Auto Renderer').click();
for (let i = 0; i < 200 && !button('Start watcher'); ++i) await sleep(50);
const before = await call('get_app_state');
out.detected = before.value.runtime.osuStableDetected;
out.before = before.value.runtime.watcherStatus;

// The page's own Start: it saves the settings, then calls start_watcher. Nobody is signed in, so
// the watcher refuses to start and its status becomes error.
button('Start watcher').click();
for (let i = 0; i < 200 && (await watcherStatus()) !== 'error'; ++i) await sleep(50);
out.afterStart = await watcherStatus();
for (let i = 0; i < 100 && !document.querySelector('.error-banner'); ++i) await sleep(50);
out.banner = document.querySelector('.error-banner')?.textContent ?? null;

out.stop = await call('stop_watcher');
out.afterStop = await watcherStatus();
out.logs = (await call('get_app_state')).value.logs;
return out;
