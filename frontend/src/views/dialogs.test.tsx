import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { DialogTitle, Modal } from "./Modal";
import { Dialog } from "./main/Dialog";

afterEach(cleanup);

// Both dialogs of the shell stand on one primitive: the secondary windows' Modal, which
// always closes on Escape, and the shell window's Dialog, which does only when asked.
type Open = (onEscape: () => void, body: React.ReactNode, label?: string) => React.ReactNode;
const kinds: Array<{ name: string; open: Open }> = [
  { name: "Modal", open: (onEscape, body, label) => <Modal label={label} onClose={onEscape}>{body}</Modal> },
  { name: "Dialog", open: (onEscape, body, label) => <Dialog label={label} onEscape={onEscape}>{body}</Dialog> },
];

function Host({ open, titled = false }: { open: Open; titled?: boolean }) {
  const [shown, setShown] = useState(false);
  return (
    <>
      <button onClick={() => setShown(true)}>Opener</button>
      <button>Behind</button>
      {shown &&
        open(
          () => setShown(false),
          <>
            {titled && <DialogTitle>Heading</DialogTitle>}
            <button disabled>Off</button>
            <input aria-label="Name" />
            <select aria-label="Kind">
              <option>A</option>
            </select>
            <div tabIndex={0}>Card</div>
            <button>Last</button>
          </>,
          titled ? undefined : "Box",
        )}
    </>
  );
}

describe.each(kinds)("$name", ({ open }) => {
  it("takes focus past disabled controls, keeps Tab inside, closes on Escape and gives focus back", async () => {
    const user = userEvent.setup();
    render(<Host open={open} />);
    const opener = screen.getByRole("button", { name: "Opener" });
    await user.click(opener);
    const dialog = screen.getByRole("dialog", { name: "Box" });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Name" })));
    const order: string[] = [];
    for (let step = 0; step < 4; step += 1) {
      await user.tab();
      const active = document.activeElement!;
      order.push(active.getAttribute("aria-label") ?? active.textContent!);
    }
    expect(order).toEqual(["Kind", "Card", "Last", "Name"]);
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Last" }));
    expect(dialog.contains(document.activeElement)).toBe(true);
    // What lies behind is out of reach while the dialog is open: hidden from the tree, a click does not close it.
    expect(screen.queryByRole("button", { name: "Behind" })).toBeNull();
    fireEvent.pointerDown(document.body);
    expect(screen.getByRole("dialog", { name: "Box" })).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(opener));
    expect(screen.getByRole("button", { name: "Behind" })).toBeTruthy();
  });

  it("is named by its own visible title when it has one", async () => {
    const user = userEvent.setup();
    render(<Host open={open} titled />);
    await user.click(screen.getByRole("button", { name: "Opener" }));
    const dialog = screen.getByRole("dialog", { name: "Heading" });
    expect(dialog.getAttribute("aria-labelledby")).toBe(screen.getByRole("heading", { name: "Heading" }).id);
    expect(dialog.hasAttribute("aria-describedby")).toBe(false);
  });
});

it("a Dialog without an Escape action stays open on Escape", async () => {
  const user = userEvent.setup();
  render(
    <Dialog label="Required">
      <button>Only</button>
    </Dialog>,
  );
  const only = screen.getByRole("button", { name: "Only" });
  await waitFor(() => expect(document.activeElement).toBe(only));
  await user.keyboard("{Escape}");
  expect(screen.getByRole("dialog", { name: "Required" })).toBeTruthy();
  await user.tab();
  expect(document.activeElement).toBe(only);
});
