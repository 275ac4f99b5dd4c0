// @vitest-environment jsdom
import i18next from "i18next";
import { describe, expect, it } from "vitest";
import type { DashboardField, DashboardModel } from "../../engine";
import { setUpComponentDom } from "../../testing/componentDom";
import { J1939Dashboard } from "./j1939Dashboard";
import { j1939DashboardTexts } from "./texts";

const dom = setUpComponentDom(j1939DashboardTexts);

function field(sa: number, name: string, units: string, values: number[]): DashboardField {
  return {
    key: `${sa}:61444:${name}`,
    pgn: 61444,
    pgnLabel: "EEC1 - Electronic Engine Controller 1",
    fieldName: name,
    sourceAddress: sa,
    sourceName: `SA 0x${sa.toString(16).toUpperCase()}`,
    currentValue: String(values[values.length - 1]),
    numericValue: values[values.length - 1],
    units,
    history: values.map((v, i) => ({ t: i * 50_000, v })),
    lastUpdated: 0,
    hasVaried: true,
  };
}

function model(...fields: DashboardField[]): DashboardModel {
  const ecuGroups = new Map<number, { name: string; fields: DashboardField[] }>();
  for (const f of fields) {
    if (!ecuGroups.has(f.sourceAddress)) ecuGroups.set(f.sourceAddress, { name: f.sourceName, fields: [] });
    ecuGroups.get(f.sourceAddress)!.fields.push(f);
  }
  return { ecuGroups };
}

describe("J1939Dashboard", () => {
  it.each([
    ["en", "No changing J1939 values yet", "Fields appear here once their value changes. Static readings are hidden."],
    [
      "de",
      "Noch keine sich ändernden J1939-Werte",
      "Felder erscheinen, sobald sich ihr Wert ändert. Statische Werte werden ausgeblendet.",
    ],
  ])("says why it is empty (%s)", async (lang, title, hint) => {
    await i18next.changeLanguage(lang);
    dom.render(<J1939Dashboard data={model()} />);
    expect(dom.container.textContent).toBe(title + hint);
  });

  it("orders groups by address, heads them with name, padded address and field count, and draws each card", () => {
    dom.render(
      <J1939Dashboard
        data={model(
          field(0x5a, "Wheel-Based Vehicle Speed", "km/h", [10, 12.5]),
          field(0x0, "Engine Speed", "rpm", [800]),
          field(0x0, "Oil", "bar", [1, 2, 3]),
        )}
      />,
    );
    const groups = [...dom.container.querySelectorAll("[data-group]")];
    expect(groups.map((g) => g.getAttribute("data-group"))).toEqual(["0", "90"]);
    expect(groups[0].firstElementChild!.textContent).toBe("SA 0x00x002 fields");
    expect(groups[1].firstElementChild!.textContent).toBe("SA 0x5A0x5A1 field");
    const speed = dom.container.querySelector("[data-card='90:61444:Wheel-Based Vehicle Speed']")!;
    expect(speed.querySelector("[data-value]")!.className).toContain("j1939-val-speed");
    expect(speed.querySelector("[data-value]")!.textContent).toBe("12.50");
    expect(speed.querySelector("[data-lo]")!.textContent).toBe("10.00");
    expect(speed.querySelector("[data-hi]")!.textContent).toBe("12.50");
    const paths = speed.querySelectorAll("[data-sparkline] path");
    expect(paths[1].getAttribute("d")).toBe("M2.0,34.0L138.0,2.0");
    expect(paths[0].getAttribute("fill")).toBe("#4ade80");
    // One sample: no sparkline.
    expect(dom.container.querySelector("[data-card='0:61444:Engine Speed'] [data-sparkline]")).toBeNull();
  });
});
