// Runs in the program's page through its end-to-end test hook, as the body of an async
// function. It talks to the native side only through the real command bridge.
const call = async (cmd, args) =>
  JSON.parse(await window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = {};

out.state = await call('get_app_state');
out.unknown = await call('Get_app_state');
out.badArgument = await call('set_autostart', { enabled: 'true' });
out.history = await call('get_history');
out.benchmark = await call('run_benchmark');
out.benchmarkPlan = await call('get_benchmark_download_plan');

// Every native event passes through the page's dispatcher; record what arrives.
const events = [];
const original = window.__pyloDispatch;
window.__pyloDispatch = (name, payload) => {
  events.push({ name, payload });
  if (original) original(name, payload);
};

const c = out.state.value.config;
const tricky = 'a"b\n</script>\\c';
const form = {
  apiUrl: c.apiUrl,
  frontendUrl: c.frontendUrl,
  resolution: c.resolution,
  autoRenderer: c.autoRenderer,
  discordEnabled: c.discord.enabled,
  discordWebhook: null,
  serverName: tricky,
  rendererOverridePath: c.rendererOverridePath,
  autostart: false,
  startMinimizedToTray: false,
  showDiscordRendererRole: c.showDiscordRendererRole,
  showGpuInStatusImage: c.showGpuInStatusImage,
  connectWorkerOnLaunch: c.connectWorkerOnLaunch,
  closeToTrayOnExit: PYLO_CLOSE_TO_TRAY,
};
out.saved = await call('save_settings', { input: form });
out.badUrl = await call('save_settings', { input: { ...form, apiUrl: 'x"</script>\n' } });

// Renderer provisioning: with a custom renderer set, ensuring and installing answer at once with
// it; the update check asks the network, which the test neither has nor needs to reach.
out.customRenderer = await call('save_settings', { input: { ...form, rendererOverridePath: '/bin/sh' } });
out.ensureRenderer = await call('ensure_renderer');
out.installRendererUpdate = await call('install_renderer_update');
out.checkRendererUpdate = await call('check_renderer_update');

let match = null;
for (let i = 0; i < 200 && !match; ++i) {
  match = events.find((e) => e.name === 'app:state' && typeof e.payload === 'string' &&
                             JSON.parse(e.payload).config.serverName === tricky);
  if (!match) await sleep(50);
}
out.trickyEventArrived = match !== null;
out.eventNames = [...new Set(events.map((e) => e.name))];

// The scheme's fallback: an unknown path is answered with the index page, with the policy header.
const fallback = await fetch('/no/such/page');
const indexText = await fallback.text();
out.fallbackIsIndex = indexText.includes('<div id="root"></div>');
out.policy = fallback.headers.get('Content-Security-Policy');
// The digest the policy must name for the page's one inline script (the early state request).
const inline = [...indexText.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(inline[0] ?? ''));
out.inlineScripts = inline.length;
out.inlineDigest = btoa(String.fromCharCode(...new Uint8Array(digest)));
out.fallbackType = fallback.headers.get('Content-Type');

// Let the interface draw its first page before the screenshot.
for (let i = 0; i < 100 && !document.querySelector('#root > *'); ++i) await sleep(50);
await sleep(500);
out.rendered = document.querySelector('#root > *') !== null;
out.location = window.location.href;
return out;
