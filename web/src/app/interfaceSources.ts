// The interface's own component files, read by the tests that guard what
// WebKit's accessibility tree needs of them.
import { readdirSync } from "node:fs";
import path from "node:path";
import type ts from "typescript";

export const interfaceRoot = path.resolve(__dirname, "..");

export type Opening = ts.JsxOpeningElement | ts.JsxSelfClosingElement;

// Every component file below `dir`, tests left out.
export function componentFiles(dir: string = interfaceRoot): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return componentFiles(full);
    return e.name.endsWith(".tsx") && !e.name.endsWith(".test.tsx") ? [full] : [];
  });
}

// "file:line" of an element, the file relative to the interface's root.
export function placeOf(file: string, source: ts.SourceFile, element: ts.Node): string {
  return `${path.relative(interfaceRoot, file)}:${source.getLineAndCharacterOfPosition(element.getStart()).line + 1}`;
}
