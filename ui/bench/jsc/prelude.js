// Put in front of a bundled benchmark for the JavaScriptCore shell, which has
// print() and preciseTime() but no process, console or performance.
// process.cpuUsage() reads the wall clock here (the shell has no CPU clock),
// so run on a quiet machine. Arguments after `--` become process.argv[2..].
var process = {
  // The shell hands the arguments after `--` to the script as the global `arguments`.
  argv: ["jsc", "main", ...(Array.isArray(globalThis.arguments) ? globalThis.arguments : [])],
  cpuUsage() {
    return { user: preciseTime() * 1e6, system: 0 };
  },
  env: {},
};
var console = {
  log: (...a) => print(a.join(" ")),
  info: (...a) => print(a.join(" ")),
  warn: (...a) => print(a.join(" ")),
  error: (...a) => print(a.join(" ")),
};
if (typeof performance === "undefined") globalThis.performance = { now: () => preciseTime() * 1000 };
if (typeof queueMicrotask === "undefined") globalThis.queueMicrotask = (f) => Promise.resolve().then(f);
