import { readFileSync } from "node:fs";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { componentFiles, type Opening, placeOf } from "./interfaceSources";

// WebKit's web process aborts, while a screen reader reads the page, when the
// text field that holds the focus inside a table row is disabled. A field
// there that has to refuse input while its work runs refuses keys itself and
// is aria-disabled instead, so it also keeps the focus: no text field in a
// table takes a `disabled` attribute.
const TEXT_TYPES = new Set(["text", "search", "number", "email", "url", "tel", "password"]);
const TABLE_PARTS = new Set(["table", "tbody", "thead", "tr", "td", "th"]);
const TABLE_ROLES = new Set(["table", "row", "rowgroup", "cell", "gridcell", "grid"]);

function attribute(element: Opening, name: string): ts.JsxAttribute | undefined {
  return element.attributes.properties.find((p): p is ts.JsxAttribute => ts.isJsxAttribute(p) && p.name.getText() === name);
}

function literal(attr: ts.JsxAttribute | undefined): string | undefined {
  const init = attr?.initializer;
  if (init && ts.isStringLiteral(init)) return init.text;
  return undefined;
}

function inTable(element: Opening): boolean {
  const tag = element.tagName.getText();
  return TABLE_PARTS.has(tag) || TABLE_ROLES.has(literal(attribute(element, "role")) ?? "");
}

function isTextField(element: Opening): boolean {
  const tag = element.tagName.getText();
  if (tag === "textarea") return true;
  if (tag !== "input") return false;
  const type = attribute(element, "type");
  // A type given by an expression could be anything: counted as text.
  return !type || !literal(type) || TEXT_TYPES.has(literal(type)!);
}

// Text fields in table rows that take `disabled`, as file:line.
export function disabledTableFields(file: string, text = readFileSync(file, "utf8")): string[] {
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const found: string[] = [];
  const visit = (node: ts.Node, table: boolean) => {
    if (ts.isJsxElement(node) || ts.isJsxSelfClosingElement(node)) {
      const opening = ts.isJsxElement(node) ? node.openingElement : node;
      const inside = table || inTable(opening);
      if (inside && isTextField(opening) && attribute(opening, "disabled")) {
        found.push(placeOf(file, source, opening));
      }
      node.forEachChild((c) => visit(c, inside));
      return;
    }
    node.forEachChild((c) => visit(c, table));
  };
  visit(source, false);
  return found;
}

// A text field's read-only state that follows a changing value: the field
// turned read-only while a name is saved and removed a moment later, as an
// editor closing on its save does, ends WebKit's web process under a screen
// reader. Such a field refuses keys by itself instead; a field read-only for
// its whole life (`readOnly`, `readOnly={true}`) is fine.
function changingReadOnly(attr: ts.JsxAttribute | undefined): boolean {
  const init = attr?.initializer;
  if (!attr || !init || ts.isStringLiteral(init)) return false;
  if (!ts.isJsxExpression(init) || !init.expression) return false;
  const kind = init.expression.kind;
  return kind !== ts.SyntaxKind.TrueKeyword && kind !== ts.SyntaxKind.FalseKeyword;
}

// Text fields whose `readOnly` changes with the page's state, as file:line.
export function changingReadOnlyFields(file: string, text = readFileSync(file, "utf8")): string[] {
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const found: string[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isJsxOpeningElement(node) || ts.isJsxSelfClosingElement(node)) {
      if (isTextField(node) && changingReadOnly(attribute(node, "readOnly"))) found.push(placeOf(file, source, node));
    }
    node.forEachChild(visit);
  };
  visit(source);
  return found;
}

describe("text fields that keep the web process", () => {
  it("finds a disabled text field inside a table, and only there", () => {
    const cases: [string, boolean][] = [
      ["<tr><td><input value={v} disabled={saving} /></td></tr>", true],
      ['<td><div className="flex"><input type="text" disabled /></div></td>', true],
      ['<div role="row"><textarea disabled={busy} /></div>', true],
      ["<td><input type={kind} disabled={busy} /></td>", true],
      ["<td><input value={v} readOnly={saving} aria-disabled={saving} /></td>", false],
      ['<td><input type="checkbox" disabled={busy} /></td>', false],
      ["<div><input value={v} disabled={busy} /></div>", false],
      ["<td><button disabled={busy} /></td>", false],
    ];
    for (const [jsx, bad] of cases) {
      expect(disabledTableFields("case.tsx", `export const X = () => (${jsx});`).length, jsx).toBe(bad ? 1 : 0);
    }
  });

  it("keeps every text field of a table enabled", () => {
    expect(componentFiles().flatMap((f) => disabledTableFields(f))).toEqual([]);
  });

  it("finds a text field whose read-only state follows a changing value", () => {
    const cases: [string, boolean][] = [
      ["<td><input value={v} readOnly={saving} aria-disabled={saving} /></td>", true],
      ["<div><input value={v} readOnly={busy || locked} /></div>", true],
      ["<textarea readOnly={props.readOnly} />", true],
      ["<input readOnly value={url} />", false],
      ["<input readOnly={true} value={url} />", false],
      ["<input value={v} aria-disabled={saving || undefined} />", false],
      ['<input type="checkbox" readOnly={busy} />', false],
    ];
    for (const [jsx, bad] of cases) {
      expect(changingReadOnlyFields("case.tsx", `export const X = () => (${jsx});`).length, jsx).toBe(bad ? 1 : 0);
    }
  });

  it("keeps the read-only state of every text field fixed", () => {
    expect(componentFiles().flatMap((f) => changingReadOnlyFields(f))).toEqual([]);
  });
});
