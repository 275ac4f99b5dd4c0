// Stand-in for the interface in native-only builds: the same host contract as
// ui/src/app/ipc.ts, reduced to what the shell's own tests need.
const listeners = new Map();
let nextId = 1;
let chain = Promise.resolve();

function call(cmd, args = {}) {
  return window.webkit.messageHandlers.ipc
    .postMessage(JSON.stringify({ cmd, args }))
    .then((r) => (typeof r === "string" ? JSON.parse(r) : r ?? null),
          (e) => Promise.reject(e instanceof Error ? e.message : String(e)));
}

function deliver(name, payload) {
  const byId = listeners.get(name);
  if (!byId) return;
  for (const [id, h] of [...byId]) if (byId.has(id)) h({ event: name, id, payload });
}

function emit(name, payload) { chain = chain.then(() => deliver(name, payload)); }

window.__quorvaneIpc = {
  emit,
  emitPacked(event) { emit(event[0], event[1]); },
  emitJson(name, json) { emit(name, JSON.parse(json)); },
  fetchEvent(name, url) {
    const body = fetch(url).then((r) => r.json());
    chain = chain.then(() => body).then((p) => deliver(name, p), (e) => console.error(e));
  },
};

async function listen(name, handler) {
  const id = nextId++;
  await call("plugin:event|listen", { event: name, handler: id });
  if (!listeners.has(name)) listeners.set(name, new Map());
  listeners.get(name).set(id, handler);
  return () => {
    listeners.get(name)?.delete(id);
    call("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
  };
}

if (window.__quorvaneAutomation) window.__quorvaneTest = { invokeCommand: call, listenEvent: listen };

(async () => {
  try { await call("plugin:window-state|restore_state", { label: "main", flags: 63 }); } catch (e) { console.error(e); }
  try {
    const info = await call("get_platform_info");
    document.getElementById("platform").textContent = `${info.platform} · ${info.arch} (placeholder page)`;
  } catch (e) { console.error(e); }
  try { await call("plugin:window|show", { label: "main" }); } catch (e) { console.error(e); }
})();
