// Values the interface build writes into the code (vite.config.ts).
declare const __QUORVANE_VERSION__: string;
declare const __QUORVANE_CRASH_ENDPOINT__: string;
/** "https://host[:port]" of the update site; "" turns update checks off. */
declare const __QUORVANE_UPDATE_ORIGIN__: string;
/** Lower-case hexadecimal SHA-256 of the developer palette's pass phrase; "" turns the palette off. */
declare const __QUORVANE_PALETTE_DIGEST__: string;
/** Where feedback mail goes ("" leaves the recipient to the user). */
declare const __QUORVANE_FEEDBACK_ADDRESS__: string;
