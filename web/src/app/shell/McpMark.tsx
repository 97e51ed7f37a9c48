// The Model Context Protocol mark, drawn as two interlocking strokes.
export function McpMark({ className }: { className?: string }) {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" className={className} aria-hidden>
      <path d="M4 11.5 11.2 4.3a3 3 0 0 1 4.3 4.2L9.8 14.2" />
      <path d="M9.9 14.1 15.6 8.4a3 3 0 0 1 4.3 4.2l-6.6 6.7a.6.6 0 0 0 0 .9l1.3 1.3" />
      <path d="M13.6 6.4 8 12a3 3 0 0 0 4.2 4.3l5.7-5.7" />
    </svg>
  );
}
