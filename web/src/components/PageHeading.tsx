// The page's one top-level heading, for pages whose title the sidebar
// already shows: read by assistive technology, not drawn.
export function HiddenPageHeading({ children }: { children: string }) {
  return <h1 className="sr-only">{children}</h1>;
}
