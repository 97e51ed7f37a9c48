import type { Element, ElementContent, Root, Text } from "hast";

const LABEL = /^([^:：\r\n]{1,20})([:：])/;
const squash = (name: string) => name.replace(/\s+/g, "");

const textOf = (node: ElementContent): string =>
  node.type === "text" ? node.value : node.type === "element" ? node.children.map(textOf).join("") : "";

// Colours "Name:" at the start of a top-level paragraph when the name is one
// of the transcript's speakers; lists and quotes are left alone.
export function rehypeSpeakerLabels(options: { colors: Record<string, string> }) {
  const colors = new Map(Object.entries(options.colors).map(([name, cls]) => [squash(name), cls]));
  return (tree: Root) => {
    if (colors.size === 0) return;
    for (const node of tree.children) {
      if (node.type !== "element" || node.tagName !== "p" || node.children.length === 0) continue;
      const first = node.children[0];
      const next = node.children[1];
      const bold = first.type === "element" && first.tagName === "strong";
      if (!bold && first.type !== "text") continue;
      const withNext = bold && next?.type === "text";
      const candidate = bold ? textOf(first) + (withNext ? (next as Text).value : "") : (first as Text).value;
      const match = LABEL.exec(candidate);
      if (!match) continue;
      const color = colors.get(squash(match[1]));
      if (!color) continue;
      const label: Element = {
        type: "element",
        tagName: "span",
        properties: { className: ["ai-speaker", color] },
        children: [{ type: "text", value: match[0] }],
      };
      const rest = candidate.slice(match[0].length);
      const replacement: ElementContent[] = rest ? [label, { type: "text", value: rest }] : [label];
      node.children.splice(0, withNext ? 2 : 1, ...replacement);
    }
  };
}

// The result page's label → palette index map as the colour classes the
// labels carry (styled in aiMarkdown.css, one per palette entry).
export function speakerColorClasses(indices: ReadonlyMap<string, number>): Record<string, string> {
  const classes: Record<string, string> = {};
  for (const [label, index] of indices) classes[label] = `ai-speaker-${index}`;
  return classes;
}
