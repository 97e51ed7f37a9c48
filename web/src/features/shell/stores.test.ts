import { beforeEach, describe, expect, it } from "vitest";
import { useLayoutStore } from "./stores";

type Step = "narrow" | "roomy" | "toggle" | "enterResult" | "leaveResult";

// The steps a window goes through, run against the layout store the way the
// layout drives it: a result page saves the fold and folds; leaving it puts
// the fold back and fits it to the window again.
function run(steps: Step[], roomy0 = true): boolean {
  const layout = () => useLayoutStore.getState();
  let roomy = roomy0;
  let saved: { expanded: boolean; foldedForRoom: boolean } | null = null;
  layout().fitSidebar(roomy);
  for (const step of steps) {
    if (step === "narrow" || step === "roomy") {
      roomy = step === "roomy";
      if (!saved) layout().fitSidebar(roomy);
    } else if (step === "toggle") layout().toggleSidebar();
    else if (step === "enterResult") {
      saved = { expanded: layout().isSidebarExpanded, foldedForRoom: layout().foldedForRoom };
      layout().setSidebarExpanded(false);
    } else if (saved) {
      layout().restoreSidebar(saved.expanded, saved.foldedForRoom);
      saved = null;
      layout().fitSidebar(roomy);
    }
  }
  return layout().isSidebarExpanded;
}

describe("the sidebar's fold", () => {
  beforeEach(() => useLayoutStore.setState({ isSidebarExpanded: true, foldedForRoom: false, sidebarAnimated: false }));

  it.each<[string, Step[], boolean, boolean?]>([
    ["folds by itself in a narrow window", ["narrow"], false],
    ["starts folded in a narrow window", [], false, false],
    ["comes back when there is room", ["narrow", "roomy"], true],
    ["stays folded when the user folded it", ["toggle", "narrow", "roomy"], false],
    ["folds again when the window narrows again after an unfold by hand", ["narrow", "toggle", "roomy", "narrow"], false],
    ["is unfolded by hand in a narrow window", ["narrow", "toggle"], true],
    ["stays folded after the user folds it while narrow", ["narrow", "toggle", "toggle", "roomy"], false],
    ["comes back after a result page left", ["enterResult", "leaveResult"], true],
    ["folds when a result page is left for a window now narrow", ["enterResult", "narrow", "leaveResult"], false],
    ["comes back when a result page is left for a window now roomy", ["narrow", "enterResult", "roomy", "leaveResult"], true],
    ["keeps the user's fold across a result page", ["toggle", "enterResult", "leaveResult"], false],
  ])("%s", (_, steps, expanded, roomy0 = true) => {
    expect(run(steps, roomy0)).toBe(expanded);
  });

  it("slides only for a toggle by hand", () => {
    const animated = () => useLayoutStore.getState().sidebarAnimated;
    const layout = useLayoutStore.getState();
    layout.fitSidebar(false);
    expect(animated()).toBe(false);
    layout.toggleSidebar();
    expect(animated()).toBe(true);
    layout.fitSidebar(false);
    expect(animated()).toBe(false);
    layout.toggleSidebar();
    layout.setSidebarExpanded(false);
    expect(animated()).toBe(false);
    layout.toggleSidebar();
    layout.restoreSidebar(true, false);
    expect(animated()).toBe(false);
  });
});
