// Runs in the program's page through its end-to-end test hook: opens the two choosers in turn
// and, while the first is open, checks that the page and the bridge keep working.
const call = async (cmd, args) =>
  JSON.parse(await window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
const out = {};

let rendererDone = false;
const renderer = call('select_renderer_path').then((r) => {
  rendererDone = true;
  return r;
});
// A second chooser while one is open is refused at once.
out.second = await call('select_osu_stable_path');
// The page's own timers and the bridge go on while the chooser is open.
const ticks = await new Promise((resolve) => {
  let n = 0;
  const timer = setInterval(() => {
    if (++n === 5) {
      clearInterval(timer);
      resolve(n);
    }
  }, 20);
});
out.ticksWhileOpen = ticks;
out.historyWhileOpen = await call('get_history');
out.openAfterHistory = !rendererDone;
out.renderer = await renderer;
out.folder = await call('select_osu_stable_path');
return out;
