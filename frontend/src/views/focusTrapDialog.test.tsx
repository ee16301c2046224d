import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { Modal } from "./Modal";
import { Dialog } from "./main/Dialog";

afterEach(cleanup);

// Both dialogs of the shell share one focus trap: the secondary windows' Modal, which
// always closes on Escape, and the shell window's Dialog, which does only when asked.
const kinds = [
  { name: "Modal", open: (onEscape: () => void, body: React.ReactNode) => <Modal label="Box" onClose={onEscape}>{body}</Modal> },
  { name: "Dialog", open: (onEscape: () => void, body: React.ReactNode) => <Dialog label="Box" onEscape={onEscape}>{body}</Dialog> },
];

function Host({ open }: { open: (onEscape: () => void, body: React.ReactNode) => React.ReactNode }) {
  const [shown, setShown] = useState(false);
  return (
    <>
      <button onClick={() => setShown(true)}>Opener</button>
      {shown &&
        open(
          () => setShown(false),
          <>
            <button disabled>Off</button>
            <input aria-label="Name" />
            <select aria-label="Kind">
              <option>A</option>
            </select>
            <div tabIndex={0}>Card</div>
            <button>Last</button>
          </>,
        )}
    </>
  );
}

describe.each(kinds)("$name", ({ open }) => {
  it("takes focus past disabled controls, keeps Tab inside, closes on Escape and gives focus back", () => {
    render(<Host open={open} />);
    const opener = screen.getByRole("button", { name: "Opener" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "Box" });
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Name" }));
    const order: string[] = [];
    for (let step = 0; step < 4; step += 1) {
      fireEvent.keyDown(document.activeElement!, { key: "Tab" });
      const active = document.activeElement!;
      order.push(active.getAttribute("aria-label") ?? active.textContent!);
    }
    expect(order).toEqual(["Kind", "Card", "Last", "Name"]);
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Last" }));
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

it("a Dialog without an Escape action stays open on Escape", () => {
  render(
    <Dialog label="Required">
      <button>Only</button>
    </Dialog>,
  );
  const only = screen.getByRole("button", { name: "Only" });
  expect(document.activeElement).toBe(only);
  const event = fireEvent.keyDown(only, { key: "Escape" });
  expect(event).toBe(true); // not consumed: the window's own Escape handling still sees it
  expect(screen.getByRole("dialog", { name: "Required" })).toBeTruthy();
  fireEvent.keyDown(only, { key: "Tab" });
  expect(document.activeElement).toBe(only);
});
