import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import app from "../../i18n/locales/en_US/app.json";
import { createMockBridge, installMockBridge } from "../../framework/mock";
import { ShellController } from "../../shell/controller";
import { LocalMediaChooser } from "./LocalMedia";

const ID1 = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";
const ID2 = "4f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0c";
let uninstall = () => undefined as void;
afterEach(() => uninstall());

describe("local media chooser", () => {
  it("batches opened images and uploads them one after another to the chosen project", async () => {
    const uploads: string[] = [];
    const bridge = createMockBridge({
      take_pending_local_image_opens: () => [{ id: ID1, imageUrl: `tessaran-local://localhost/${ID1}/image.jpg` }],
      take_pending_local_design_opens: () => [],
      list_upload_projects: () => ({ data: [{ uuid: "P1", name: "Holiday" }] }),
      list_upload_folders: () => [],
      upload_local_image_to_project: (args) => {
        uploads.push(`${args.imageId}->${args.folderReference}`);
        if (args.imageId === ID2) throw "Quota exceeded";
        return null;
      },
      log_shell_debug: () => null,
    });
    uninstall = installMockBridge(bridge);
    const i18n = i18next.createInstance().use(initReactI18next);
    await i18n.init({ lng: "en", ns: ["app"], defaultNS: "app", resources: { en: { app } }, interpolation: { escapeValue: false } });
    const controller = new ShellController({ log: vi.fn(), report: vi.fn(), capture: vi.fn() });
    const onObscure = vi.fn();
    render(
      <I18nextProvider i18n={i18n}>
        <LocalMediaChooser controller={controller} productLoaded onObscure={onObscure} log={vi.fn()} />
      </I18nextProvider>,
    );
    await act(async () => bridge.deliver("tessaran://open-local-image", { id: ID2, imageUrl: `tessaran-local://localhost/${ID2}/image.png` }));
    await act(async () => bridge.deliver("tessaran://open-local-image", { id: ID2, imageUrl: "file:///etc/passwd" }));
    fireEvent.click(await screen.findByRole("button", { name: "Upload to a project" }));
    expect(onObscure).toHaveBeenLastCalledWith(true);
    fireEvent.click(await screen.findByRole("button", { name: "Holiday" }));
    fireEvent.click(await screen.findByRole("button", { name: "Holiday (top level)" }));
    await screen.findByText("Uploaded 1 of 2 images");
    expect([...uploads].sort()).toEqual([`${ID1}->P1`, `${ID2}->P1`]);
    expect(screen.getByText(`${uploads.indexOf(`${ID2}->P1`) + 1}: Quota exceeded`)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(onObscure).toHaveBeenLastCalledWith(false));
  });
});
