import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { ControllerView, ShellController } from "../../shell/controller";
import { routeIcon, routeKind } from "../../shell/routes";
import { FIXED_TABS, MAX_TABS, MAX_TITLE, TAB_COLORS, isDynamicId, type TabRecord } from "../../shell/tabs";
import { Icon } from "./Icon";

const DRAG_THRESHOLD = 4;

function useTabTitle() {
  const { t } = useTranslation("app");
  return (tab: TabRecord) => {
    if (tab.customTitle) return tab.customTitle;
    const fixed = FIXED_TABS.find((entry) => entry.id === tab.id);
    if (fixed) return t(fixed.titleKey.replace(/^app\./, ""));
    if (tab.titleKey) return t(tab.titleKey.replace(/^app\./, ""));
    // The product's "Creations" page is the Projects section.
    if (tab.documentTitle === "Creations") return t("tabs.fixed.projects");
    return tab.title || tab.documentTitle || t("tabs.newTab");
  };
}

// The least width of the open tabs' part: one tab at its least width, both arrows and "+".
export const TABS_LEAST_WIDTH = 92 + 2 * 24 + 40;

// The fixed-tab icons, then `tools` (search, Back, Reload), then the dynamic tabs, which
// alone scroll sideways, with arrows when they overflow. Where the window is too narrow for
// all of that, the fixed part gives way first: its tabs join the start of the scrolling list
// (still reachable by the arrows and the wheel), the tools shrink, and the open tabs keep
// room for the active tab and "+".
export function TabStrip({ controller, view, tools }: { controller: ShellController; view: ControllerView; tools?: ReactNode }) {
  const { t } = useTranslation("app");
  const titleOf = useTabTitle();
  const { strip } = view;
  const refs = useRef(new Map<string, HTMLElement>());
  const listRef = useRef<HTMLDivElement>(null);
  const stripRef = useRef<HTMLDivElement>(null);
  const fixedRef = useRef<HTMLDivElement>(null);
  const toolsRef = useRef<HTMLDivElement>(null);
  // What the fixed part and the tools need beside the open tabs, measured while they show.
  const wideNeed = useRef(0);
  const [compact, setCompact] = useState(false);
  const activeRef = useRef(view.strip.activeTabId);
  const [overflow, setOverflow] = useState({ left: false, right: false });
  const measureOverflow = () => {
    const next = overflowOf(listRef.current);
    setOverflow((current) => (current.left === next.left && current.right === next.right ? current : next));
  };
  // An arrow brings the next tab the list cuts off on its side whole into view, so that no tab
  // is jumped over however narrow the list is.
  const scrollBy = (direction: -1 | 1) => {
    const list = listRef.current;
    if (!list) return;
    const box = list.getBoundingClientRect();
    const tabs = [...list.querySelectorAll<HTMLElement>('[role="tab"]')].map((tab) => tab.getBoundingClientRect());
    const next = direction > 0 ? tabs.find((tab) => tab.right > box.right + 1) : tabs.reverse().find((tab) => tab.left < box.left - 1);
    if (next) list.scrollBy({ left: direction > 0 ? next.right - box.right : next.left - box.left, behavior: "smooth" });
  };
  useEffect(() => {
    const list = listRef.current;
    const root = stripRef.current;
    if (!list || !root || typeof ResizeObserver === "undefined") return;
    let lastWidth = root.clientWidth;
    const measure = () => {
      // A window made narrower keeps the active tab in view (not an arrow that came or went).
      if (root.clientWidth < lastWidth) refs.current.get(activeRef.current)?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
      lastWidth = root.clientWidth;
      const next = overflowOf(list);
      setOverflow((current) => (current.left === next.left && current.right === next.right ? current : next));
      setCompact((current) => {
        if (!current) wideNeed.current = (fixedRef.current?.offsetWidth ?? 0) + (toolsRef.current?.offsetWidth ?? 0) + 16;
        return isCompact(root.clientWidth, wideNeed.current, current);
      });
    };
    const observer = new ResizeObserver(measure);
    observer.observe(list);
    observer.observe(root);
    return () => observer.disconnect();
  }, []);
  const activeId = view.strip.activeTabId;
  const tabCount = view.strip.tabs.length;
  useEffect(() => {
    activeRef.current = activeId;
    refs.current.get(activeId)?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    const next = overflowOf(listRef.current);
    void Promise.resolve().then(() => setOverflow((current) => (current.left === next.left && current.right === next.right ? current : next)));
  }, [activeId, tabCount, compact]);
  // A wheel over the strip scrolls it sideways: a mouse has no sideways wheel.
  const onWheel = (event: React.WheelEvent) => {
    const list = listRef.current;
    if (list && Math.abs(event.deltaY) > Math.abs(event.deltaX)) list.scrollLeft += event.deltaY;
  };
  const [renaming, setRenaming] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const drag = useRef<{ id: string; startX: number; active: boolean; origin: number } | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);

  const startRename = (id: string) => {
    const tab = strip.tabs.find((entry) => entry.id === id);
    if (!tab || !isDynamicId(id)) return;
    setDraft(titleOf(tab));
    setRenaming(id);
    controller.setMenuOpen(true);
  };
  useEffect(() => {
    controller.setViewHandlers({ rename: startRename });
    return () => controller.setViewHandlers({ rename: null });
  });

  const endRename = (commit: boolean) => {
    if (renaming && commit) controller.renameTab(renaming, draft);
    const id = renaming;
    setRenaming(null);
    controller.setMenuOpen(false);
    if (id) refs.current.get(id)?.focus();
  };

  const focusTab = (id: string) => {
    controller.activateTab(id);
    refs.current.get(id)?.focus();
  };

  // Roving tab stop: one tab in the page's tab order, arrows/Home/End move along the strip.
  const onKeyDown = (event: KeyboardEvent, tab: TabRecord) => {
    const ids = strip.tabs.map((entry) => entry.id);
    const index = ids.indexOf(tab.id);
    const target =
      event.key === "ArrowRight" ? ids[(index + 1) % ids.length]
      : event.key === "ArrowLeft" ? ids[(index - 1 + ids.length) % ids.length]
      : event.key === "Home" ? ids[0]
      : event.key === "End" ? ids.at(-1)
      : undefined;
    if (target) {
      event.preventDefault();
      focusTab(target);
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      controller.activateTab(tab.id);
    } else if (event.key === "F2") {
      event.preventDefault();
      startRename(tab.id);
    } else if (event.key === "Delete" && isDynamicId(tab.id)) {
      event.preventDefault();
      controller.closeTab(tab.id);
    } else if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      const rect = (event.currentTarget as HTMLElement).getBoundingClientRect();
      controller.showTabMenu(tab.id, Math.round(rect.left), Math.round(rect.bottom));
    }
  };

  const onPointerDown = (event: PointerEvent, tab: TabRecord) => {
    if (event.button !== 0 || !isDynamicId(tab.id) || renaming) return;
    drag.current = { id: tab.id, startX: event.clientX, active: false, origin: strip.tabs.indexOf(tab) };
  };
  const onPointerMove = (event: PointerEvent) => {
    const current = drag.current;
    if (!current) return;
    if (!current.active && Math.abs(event.clientX - current.startX) < DRAG_THRESHOLD) return;
    if (!current.active) {
      current.active = true;
      setDragging(current.id);
      (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
    }
    // The target slot is the one whose centre the pointer passed.
    let slot = FIXED_TABS.length;
    strip.tabs.forEach((entry, index) => {
      if (!isDynamicId(entry.id) || entry.id === current.id) return;
      const rect = refs.current.get(entry.id)?.getBoundingClientRect();
      if (rect && event.clientX > rect.left + rect.width / 2) slot = index + 1;
    });
    const from = strip.tabs.findIndex((entry) => entry.id === current.id);
    const target = slot > from ? slot - 1 : slot;
    if (target !== from) controller.moveTab(current.id, target);
  };
  // Escape or leaving the window puts the tab back where it was.
  const cancelDrag = () => {
    const current = drag.current;
    if (current?.active) controller.moveTab(current.id, current.origin);
    drag.current = null;
    setDragging(null);
  };
  useEffect(() => {
    if (!dragging) return;
    const onKey = (event: globalThis.KeyboardEvent) => event.key === "Escape" && cancelDrag();
    const onLeave = (event: MouseEvent) => event.relatedTarget === null && cancelDrag();
    window.addEventListener("keydown", onKey);
    document.addEventListener("mouseout", onLeave);
    window.addEventListener("blur", cancelDrag);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("mouseout", onLeave);
      window.removeEventListener("blur", cancelDrag);
    };
  });

  const endDrag = () => {
    const wasActive = drag.current?.active === true;
    drag.current = null;
    setDragging(null);
    return wasActive;
  };

  const onClick = (event: React.MouseEvent, tab: TabRecord) => {
    if (event.ctrlKey || event.metaKey) {
      controller.duplicateTab(tab.id, event.shiftKey);
      return;
    }
    controller.activateTab(tab.id);
  };

  const dynamicIds = strip.tabs.filter((tab) => isDynamicId(tab.id)).map((tab) => tab.id);
  const numberOf = (id: string) => {
    const index = dynamicIds.indexOf(id);
    if (index < 0) return null;
    if (index === dynamicIds.length - 1 && index >= 8) return 9;
    return index < 8 ? index + 1 : null;
  };

  const renderTab = (tab: TabRecord) => {
    const fixed = FIXED_TABS.find((entry) => entry.id === tab.id);
    const selected = tab.id === strip.activeTabId;
    const title = titleOf(tab);
    const unseen = strip.unseen.includes(tab.id);
    const loading = view.resident.has(tab.id) && (!view.loaded.has(tab.id) || view.titlePending.has(tab.id));
    const color = tab.customColor ? TAB_COLORS[tab.customColor] : null;
    const number = view.showNumbers ? numberOf(tab.id) : null;
    if (renaming === tab.id) {
      return (
        <input
          key={tab.id}
          aria-label={t("tabs.rename")}
          autoFocus
          maxLength={MAX_TITLE}
          value={draft}
          onChange={(event) => setDraft(event.target.value)}
          onBlur={() => endRename(false)}
          onKeyDown={(event) => {
            if (event.key === "Enter") endRename(true);
            else if (event.key === "Escape") endRename(false);
          }}
          className="h-8 w-[172px] rounded-md bg-neutral-800 px-2 text-sm text-white outline outline-2 outline-sky-400"
        />
      );
    }
    return (
      <div key={tab.id} className={`group relative flex items-center ${fixed ? "shrink-0" : "w-[172px] min-w-[92px] shrink"}`}>
        <div
          ref={(element) => {
            if (element) refs.current.set(tab.id, element);
            else refs.current.delete(tab.id);
          }}
          role="tab"
          id={`tab-${tab.id}`}
          aria-selected={selected}
          aria-label={unseen ? t("tabs.newResult", { title }) : title}
          tabIndex={selected ? 0 : -1}
          data-tab-id={tab.id}
          data-dragging={dragging === tab.id ? "true" : undefined}
          title={fixed ? title : undefined}
          onClick={(event) => onClick(event, tab)}
          onAuxClick={(event) => event.button === 1 && controller.closeTab(tab.id)}
          onDoubleClick={() => startRename(tab.id)}
          onContextMenu={(event) => {
            event.preventDefault();
            controller.showTabMenu(tab.id, event.clientX, event.clientY);
          }}
          onKeyDown={(event) => onKeyDown(event, tab)}
          onPointerDown={(event) => onPointerDown(event, tab)}
          onPointerMove={onPointerMove}
          onPointerUp={endDrag}
          onPointerCancel={endDrag}
          className={`flex h-8 min-w-0 flex-1 cursor-default select-none items-center gap-2 rounded-md px-2 text-sm outline-none focus-visible:outline-2 focus-visible:outline-sky-400 ${
            selected ? "bg-neutral-700 text-white" : "text-neutral-300 hover:bg-neutral-800"
          } ${dragging === tab.id ? "opacity-70" : ""}`}
        >
          {loading && !fixed ? (
            <span aria-hidden="true" className="h-3 w-3 animate-spin rounded-full border-2 border-neutral-500 border-t-white" />
          ) : (
            <Icon name={fixed ? fixed.icon : routeIcon(routeKind(tab.url))} />
          )}
          {!fixed && <span className="truncate">{title}</span>}
          {number !== null && <span aria-hidden="true" className="ml-auto text-xs text-neutral-400">{number}</span>}
          {unseen && <span aria-hidden="true" className="h-2 w-2 animate-pulse rounded-full bg-sky-400" />}
          {color && <span aria-hidden="true" data-color={tab.customColor} className={`h-2 w-2 rounded-full ${COLOR_CLASS[tab.customColor!]}`} />}
        </div>
        {!fixed && (
          <button
            type="button"
            tabIndex={-1}
            aria-label={t("tabs.close", { title })}
            onClick={() => controller.closeTab(tab.id)}
            className="absolute right-1 hidden rounded p-0.5 text-neutral-400 hover:bg-neutral-600 hover:text-white group-hover:block"
          >
            <Icon name="close" className="h-3 w-3" />
          </button>
        )}
      </div>
    );
  };

  const fixedTabs = strip.tabs.filter((tab) => !isDynamicId(tab.id));
  return (
    <div
      ref={stripRef}
      data-part="tab-strip"
      data-compact={compact ? "true" : undefined}
      style={{ minWidth: TABS_LEAST_WIDTH + 8 }}
      className="flex flex-1 items-center gap-2 overflow-hidden py-1"
    >
      {!compact && (
        <div ref={fixedRef} role="tablist" aria-label={t("tabs.strip")} className="flex shrink-0 items-center gap-1">
          {fixedTabs.map(renderTab)}
        </div>
      )}
      <div ref={toolsRef} className={compact ? "flex min-w-0 shrink-[100] overflow-hidden" : "flex shrink-0"}>
        {tools}
      </div>
      <div className="flex flex-1 items-center" style={{ minWidth: TABS_LEAST_WIDTH }}>
        {overflow.left && (
          <button type="button" tabIndex={-1} aria-label={t("tabs.scrollLeft")} onClick={() => scrollBy(-1)} className={arrowClass}>
            <span aria-hidden="true">‹</span>
          </button>
        )}
        <div
          ref={listRef}
          role="tablist"
          aria-label={t("tabs.strip")}
          onScroll={measureOverflow}
          onWheel={onWheel}
          className="flex min-w-0 items-center gap-1 overflow-x-auto [scrollbar-width:none]"
        >
          {compact && fixedTabs.map(renderTab)}
          {strip.tabs.filter((tab) => isDynamicId(tab.id)).map(renderTab)}
        </div>
        {overflow.right && (
          <button type="button" tabIndex={-1} aria-label={t("tabs.scrollRight")} onClick={() => scrollBy(1)} className={arrowClass}>
            <span aria-hidden="true">›</span>
          </button>
        )}
        {/* Outside the tab list, which may hold only tabs. */}
        <button
          type="button"
          aria-label={t("tabs.addTab")}
          disabled={strip.tabs.length >= MAX_TABS}
          onClick={() => controller.newTab()}
          className="ml-1 shrink-0 rounded-md p-2 text-neutral-300 hover:bg-neutral-800 disabled:opacity-40 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-400"
        >
          <Icon name="plus" />
        </button>
      </div>
    </div>
  );
}

const arrowClass = "shrink-0 rounded-md px-1.5 py-1 text-neutral-300 hover:bg-neutral-800";

// Whether the fixed tabs join the scrolling list: once the strip cannot hold them, the tools
// and the open tabs' least width, and back only when it can again with some room to spare,
// so a width at the edge does not flip the layout at each resize.
export function isCompact(stripWidth: number, wideNeed: number, compact: boolean): boolean {
  const need = wideNeed + TABS_LEAST_WIDTH;
  return compact ? stripWidth < need + 24 : stripWidth < need;
}

// Which ends of the strip hide tabs, so that the arrows show only when there is more.
export function overflowOf(element: Pick<HTMLElement, "scrollLeft" | "scrollWidth" | "clientWidth"> | null): { left: boolean; right: boolean } {
  if (!element) return { left: false, right: false };
  return { left: element.scrollLeft > 1, right: element.scrollLeft + element.clientWidth < element.scrollWidth - 1 };
}

const COLOR_CLASS: Readonly<Record<keyof typeof TAB_COLORS, string>> = {
  pink: "bg-pink-500",
  purple: "bg-violet-400",
  blue: "bg-blue-400",
  green: "bg-emerald-400",
  yellow: "bg-yellow-400",
  orange: "bg-orange-400",
};
