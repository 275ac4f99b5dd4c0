// What a report says of its maker: the copyright line and the web address.
// The PDF report prints them in every page's footer (with a link over the
// address) and the friendly log in its header line; both take them from here.
// The address is a name reserved for documentation, so it leads to no real site.

export const IMPRINT_COPYRIGHT = "© 2024–2026 The Quorvane developers";
/** The web address as a page prints it. */
export const IMPRINT_ADDRESS = "quorvane.example";
/** The web address as a link. */
export const IMPRINT_URL = `https://${IMPRINT_ADDRESS}/`;
