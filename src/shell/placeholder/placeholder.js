// Stand-in for the interface in native-only builds: the same host contract as
// ui/src/host/ipc.ts, reduced to what the shell's own tests need.
const listeners = new Map();
let nextId = 1;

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

// The shell's two calls: frame batches as bytes from its web-process
// extension, or every event as JSON before the extension is there.
window.__quorvaneIpc = {
  emitPackedList(events) { for (const [name, payload] of events) deliver(name, payload); },
  emitBinaryList(events) {
    for (const e of events) {
      if (e.length >= 3) deliver(e[0], { packed: "columns-v1", count: e[2], bytes: e[1], length: e[3] ?? e[1].byteLength });
      else deliver(e[0], e[1]);
    }
  },
  receiveRoom() { return null; },
  giveBackRoom() {},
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
