import { readFileSync } from "node:fs";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { componentFiles, type Opening, placeOf } from "./interfaceSources";

// WebKit's accessibility tree takes a span's text into the line of the block
// around it. A span laid out as a box of its own (a flex or grid item, or a
// block) stands in no line, so screen readers never get its text: such text
// goes in a div. Parents that take their name or text from all of their
// content (buttons, links, labels, headings, paragraphs) keep it either way.
const NAMED_PARENTS = new Set(["button", "a", "label", "summary", "option", "p", "h1", "h2", "h3", "h4", "h5", "h6", "span", "li", "td", "th"]);
const ITEM_OF = /^(?:[\w-]+:)*(?:flex|inline-flex|grid|inline-grid)$/;
const OWN_BOX = /^(?:[\w-]+:)*(?:block|inline-block|flow-root)$/;
const OWN_ITEMS = /^(?:[\w-]+:)*(?:flex|inline-flex|grid|inline-grid|contents)$/;

// Every class a className attribute can give, from its string literals.
function classes(element: Opening): string[] {
  const attr = element.attributes.properties.find((p): p is ts.JsxAttribute => ts.isJsxAttribute(p) && p.name.getText() === "className");
  if (!attr?.initializer) return [];
  const out: string[] = [];
  const walk = (n: ts.Node) => {
    if (ts.isStringLiteralLike(n) || ts.isJsxText(n)) out.push(...n.text.split(/\s+/).filter(Boolean));
    n.forEachChild(walk);
  };
  walk(attr.initializer);
  return out;
}

// Hidden from the tree on purpose (sizers, decorations).
function hidden(element: Opening): boolean {
  return element.attributes.properties.some((p) => ts.isJsxAttribute(p) && p.name.getText() === "aria-hidden");
}

function holdsText(element: ts.JsxElement): boolean {
  return element.children.some((c) => (ts.isJsxText(c) && c.text.trim() !== "") || (ts.isJsxExpression(c) && c.expression !== undefined));
}

// Spans in `file` whose text screen readers would not get, as file:line.
export function lostTextSpans(file: string, text = readFileSync(file, "utf8")): string[] {
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const found: string[] = [];
  const visit = (node: ts.Node, parent: Opening | null) => {
    if (ts.isJsxElement(node)) {
      const opening = node.openingElement;
      if (opening.tagName.getText() === "span" && holdsText(node) && parent && !hidden(opening)) {
        const parentTag = parent.tagName.getText();
        const own = classes(opening);
        const intrinsic = /^[a-z]/.test(parentTag);
        const boxed = (intrinsic && !NAMED_PARENTS.has(parentTag) && classes(parent).some((c) => ITEM_OF.test(c))) || (intrinsic && !NAMED_PARENTS.has(parentTag) && own.some((c) => OWN_BOX.test(c)));
        if (boxed && !own.some((c) => OWN_ITEMS.test(c))) {
          found.push(placeOf(file, source, opening));
        }
      }
      node.children.forEach((c) => visit(c, opening));
      return;
    }
    if (ts.isJsxSelfClosingElement(node)) return;
    node.forEachChild((c) => visit(c, parent));
  };
  visit(source, null);
  return found;
}

describe("texts that screen readers get", () => {
  it("finds a span laid out as its own box, and only such spans", () => {
    const cases: [string, boolean][] = [
      ['<div className="flex gap-2"><span>{label}</span><button /></div>', true],
      ['<div className={cn("grid", x)}><span className="truncate">Name</span></div>', true],
      ['<div><span className="block">Name</span></div>', true],
      ['<div className="flex"><div>{label}</div></div>', false],
      ['<div><span>{label}</span></div>', false],
      ['<div className="flex"><span className="inline-flex gap-1"><Icon />{label}</span></div>', false],
      ['<button className="flex"><span>{label}</span></button>', false],
      ['<div className="flex"><span className="h-2 w-2 rounded-full" /></div>', false],
      ["<Row><span>{label}</span></Row>", false],
    ];
    for (const [jsx, lost] of cases) {
      expect(lostTextSpans("case.tsx", `export const X = () => (${jsx});`).length, jsx).toBe(lost ? 1 : 0);
    }
  });

  it("keeps every text of the interface out of such spans", () => {
    expect(componentFiles().flatMap((f) => lostTextSpans(f))).toEqual([]);
  });
});
