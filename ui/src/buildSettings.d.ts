// Values the interface build writes into the code (vite.config.ts).
declare const __QUORVANE_VERSION__: string;
declare const __QUORVANE_CRASH_ENDPOINT__: string;
