// The J1939 dashboard view and its texts.

export { J1939Dashboard, type J1939DashboardProps } from "./j1939Dashboard";
export { j1939DashboardTexts } from "./texts";
