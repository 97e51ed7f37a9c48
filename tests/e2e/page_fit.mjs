// Checks run inside a page, in Chromium or the real window alike (pass the
// function itself to the page, or its source text): texts that do not fit
// their boxes, and boxes that scroll sideways.

// Runs in the page: every visible text that does not fit its box. With
// `tooltipped`, a text cut at its end but shown whole in its tooltip counts
// as whole (a zoomed interface may cut a name, never hide it).
export function cutTexts(tooltipped) {
  const found = [];
  const canvas = document.createElement("canvas").getContext("2d");
  const textWidth = (text, style) => {
    canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    return canvas.measureText(text).width;
  };
  const shown = (el) => {
    const box = el.getBoundingClientRect();
    if (box.width <= 1 || box.height <= 1 || el.closest("[aria-hidden=true]")) return false;
    const style = getComputedStyle(el);
    return style.visibility !== "hidden" && Number(style.opacity) > 0;
  };
  const label = (el) => `${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ""}`;
  for (const el of document.body.querySelectorAll("*")) {
    if (!shown(el)) continue;
    const style = getComputedStyle(el);
    const inner = (el.clientWidth || 0) - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if ((el.tagName === "INPUT" || el.tagName === "TEXTAREA") && el.placeholder && el.value === "") {
      // A search field keeps room for its clear button even while empty.
      const room = el.type === "search" ? inner - 20 : inner;
      if (textWidth(el.placeholder, style) > room + 1) found.push({ el: label(el), text: el.placeholder, what: "placeholder" });
      continue;
    }
    if (el.tagName === "SELECT") {
      // A disabled choice is never shown in the box (unless it is the placeholder
      // shown); the open list draws it whole.
      for (const option of el.options) {
        if ((!option.disabled || option.selected) && textWidth(option.text, style) > inner + 1) found.push({ el: label(el), text: option.text, what: "select label" });
      }
      continue;
    }
    const text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
    if (text.length === 0 || style.display === "inline" || style.display === "contents") continue;
    if (style.overflowX === "auto" || style.overflowX === "scroll") continue;
    // A folder's path is cut at its end by design, whole in its tooltip.
    const path = el.title !== "" && el.title === el.textContent && el.title.startsWith("/");
    const whole = tooltipped && el.title !== "" && el.title === el.textContent.trim();
    if (!path && !whole && el.scrollWidth > el.clientWidth + 1) {
      found.push({ el: label(el), text: el.textContent.trim().slice(0, 80), what: `${el.scrollWidth} > ${el.clientWidth}` });
      continue;
    }
    // A short label of a button is one line; two mean it was squeezed. A
    // note made for more lines says how many (data-max-lines).
    const button = el.closest("button");
    if (button && el.textContent.trim().length <= 40 && style.whiteSpace !== "nowrap") {
      const lines = new Set(
        text.flatMap((node) => {
          const range = document.createRange();
          range.selectNodeContents(node);
          return [...range.getClientRects()].map((r) => Math.round(r.top));
        }),
      );
      if (lines.size > Number(el.dataset.maxLines ?? 1)) found.push({ el: label(el), text: el.textContent.trim(), what: `wrapped button label (${lines.size} lines)` });
    }
  }
  return found;
}

// Runs in the page: every box that scrolls sideways (the document itself, or
// a page's scrolling area), with how far.
export function sidewaysScrolls() {
  const found = [];
  const root = document.scrollingElement;
  if (root.scrollWidth > root.clientWidth + 1) found.push({ el: "document", what: `${root.scrollWidth} > ${root.clientWidth}` });
  for (const el of document.body.querySelectorAll("*")) {
    const style = getComputedStyle(el);
    if (style.overflowX !== "auto" && style.overflowX !== "scroll") continue;
    if (el.scrollWidth > el.clientWidth + 1) {
      found.push({ el: `${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ""}`, what: `${el.scrollWidth} > ${el.clientWidth}` });
    }
  }
  return found;
}
