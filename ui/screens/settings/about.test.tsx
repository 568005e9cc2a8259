// @vitest-environment happy-dom
// About in the settings dialog: the licence list comes after the section opens.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppServices } from "../shell/app-services";
import type { License } from "./licenses";
import { SettingsDialog } from "./settings-dialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const react: License = { name: "react", version: "19.1.0", license: "MIT", credit: "", note: "bundled into app.js", text: "MIT License" };

const mounted: Root[] = [];
afterEach(() => {
  for (const r of mounted.splice(0)) act(() => r.unmount());
  vi.restoreAllMocks();
});

async function openAbout(licenses: () => Promise<License[]>): Promise<HTMLElement> {
  const services = {
    stores: { settings: { get: async () => null }, metrics: { recent: async () => [] } },
    native: { appInfo: async () => ({ platform: "linux", keyStore: "" }) },
    licenses,
  } as unknown as AppServices;
  const box = document.createElement("div");
  const root = createRoot(box);
  mounted.push(root);
  await act(async () => {
    root.render(<SettingsDialog services={services} tab="about" onTab={() => undefined} onClose={() => undefined} onChatsDeleted={() => undefined} restart={async () => undefined} />);
  });
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
  return box;
}

describe("About", () => {
  it("lists the components once their list is read", async () => {
    const box = await openAbout(async () => [react]);
    expect([...box.querySelectorAll(".license-name")].map((e) => e.textContent)).toEqual(["react 19.1.0"]);
    expect(box.textContent).not.toContain("could not be read");
  });

  it("says so when the list cannot be read", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const box = await openAbout(async () => {
      throw new Error("licenses.json could not be read (HTTP 404)");
    });
    expect(box.querySelector('[role="status"]')?.textContent).toBe("The list of components could not be read.");
    expect(box.querySelectorAll(".license-row")).toHaveLength(0);
  });
});
