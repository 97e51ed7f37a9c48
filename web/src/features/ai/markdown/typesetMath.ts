// Math typesetting for the Markdown tree, once per formula. KaTeX's markup is
// kept as text and set as the inner markup of its outer element, instead of
// being parsed into a tree that React then builds element by element: a long
// text with hundreds of formulas spent most of its time there. The markup is
// checked against the small set of elements and attributes KaTeX writes, so
// nothing that runs or fetches can pass even if KaTeX had a fault.
import type { Element, ElementContent, Parents, Root } from "hast";
import katex from "katex";

// Bounded typesetting: no trusted commands, limited sizes and expansions.
export const KATEX_OPTIONS = { trust: false, maxSize: 20, maxExpand: 1000, strict: "error" as const };

// The tree element that stands for a typeset formula.
export const TYPESET_TAG = "typeset-math";

// KaTeX's outer element and its inner markup, or the error it gave.
export type Typeset = { className: string; inner: string } | { error: string };

const ELEMENTS = new Set(["span", "svg", "path", "line", "math", "semantics", "annotation"]);
const MATHML = /^m[a-z]+$/;
const ATTRIBUTE = /^(?:[a-z][a-z0-9-]*|viewBox|preserveAspectRatio)$/;
const FORBIDDEN_ATTRIBUTE = /^(?:on|href$|src$|srcset$|action$|formaction$|xlink|xmlns:)/i;
const FORBIDDEN_VALUE = /url\s*\(|expression\s*\(|javascript:|@import/i;
const TAG = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)((?:\s+[a-zA-Z][a-zA-Z0-9-]*="[^"<>]*")*)\s*(\/?)>/y;
const ATTRIBUTE_PAIR = /\s+([a-zA-Z][a-zA-Z0-9-]*)="([^"<>]*)"/g;

// True when `html` consists only of text and tags of KaTeX's own kinds, with
// double-quoted attributes of harmless names.
export function isKatexMarkup(html: string): boolean {
  let at = 0;
  while (at < html.length) {
    const open = html.indexOf("<", at);
    const text = html.slice(at, open === -1 ? html.length : open);
    if (text.includes(">")) return false;
    if (open === -1) return true;
    TAG.lastIndex = open;
    const tag = TAG.exec(html);
    if (!tag) return false;
    const name = tag[2].toLowerCase();
    if (!ELEMENTS.has(name) && !MATHML.test(name)) return false;
    for (const [, attribute, value] of tag[3].matchAll(ATTRIBUTE_PAIR)) {
      if (!ATTRIBUTE.test(attribute) || FORBIDDEN_ATTRIBUTE.test(attribute) || FORBIDDEN_VALUE.test(value)) return false;
    }
    at = TAG.lastIndex;
  }
  return true;
}

const OUTER = /^<span class="([^"<>]*)">([\s\S]*)<\/span>$/;

function render(value: string, displayMode: boolean): Typeset {
  let html: string;
  try {
    html = katex.renderToString(value, { ...KATEX_OPTIONS, displayMode, throwOnError: true });
  } catch {
    // Strict first; a formula that is only unusual is set leniently, and one
    // that cannot be set shows its source in the error span.
    try {
      html = katex.renderToString(value, { ...KATEX_OPTIONS, displayMode, strict: "ignore", throwOnError: true });
    } catch (error) {
      return { error: String(error) };
    }
  }
  const outer = OUTER.exec(html);
  if (!outer || !isKatexMarkup(html)) return { error: "Unexpected typesetting output" };
  return { className: outer[1], inner: outer[2] };
}

// Typeset formulas by mode and source. A text is rendered whole again on
// every change of the page around it, and the same formulas come back.
const CACHE_LIMIT = 2000;
const cache = new Map<string, Typeset>();

export function typesetMath(value: string, displayMode: boolean): Typeset {
  const key = `${displayMode ? "display" : "inline"}\n${value}`;
  let found = cache.get(key);
  if (found === undefined) {
    found = render(value, displayMode);
    if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
    cache.set(key, found);
  }
  return found;
}

const textOf = (node: ElementContent): string =>
  node.type === "text" ? node.value : node.type === "element" ? node.children.map(textOf).join("") : "";

function typesetElement(found: Typeset, value: string): Element {
  if ("error" in found)
    return {
      type: "element",
      tagName: "span",
      properties: { className: ["katex-error"], style: "color:#cc0000", title: found.error },
      children: [{ type: "text", value }],
    };
  return { type: "element", tagName: TYPESET_TAG, properties: { className: found.className.split(" "), inner: found.inner }, children: [] };
}

function visit(parent: Parents, grandparent: Parents | undefined) {
  for (let i = 0; i < parent.children.length; i++) {
    const node = parent.children[i];
    if (node.type !== "element") continue;
    const classes = Array.isArray(node.properties.className) ? node.properties.className : [];
    const languageMath = classes.includes("language-math");
    const display = classes.includes("math-display");
    if (!languageMath && !display && !classes.includes("math-inline")) {
      visit(node, parent);
      continue;
    }
    // A "math" code block replaces its whole <pre> and is set as a block.
    if (languageMath && node.tagName === "code" && parent.type === "element" && parent.tagName === "pre" && grandparent) {
      const value = textOf(parent);
      grandparent.children.splice(grandparent.children.indexOf(parent), 1, typesetElement(typesetMath(value, true), value));
      return;
    }
    const value = textOf(node);
    parent.children[i] = typesetElement(typesetMath(value, display), value);
  }
}

// The plug-in: math elements of remark-math (and "math" code blocks) become
// typeset formulas or KaTeX's error span.
export function rehypeTypesetMath() {
  return (tree: Root) => visit(tree, undefined);
}
