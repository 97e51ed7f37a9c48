// What the window benchmarks share: forced collections in the page, the web
// process's descriptors by kind, and a fitted line through samples.
import { readdirSync, readlinkSync } from "node:fs";

// Statements for an async function in the page that make the web engine run
// full collections: garbage is kept across rounds so the old generation grows
// and the collector runs over it, not only over the young generation, then
// dropped round by round. `rows` sets each round's size (1000 numbers a row).
export const fullCollections = ({ keptRounds, rows }) => `
  {
    const pause = () => new Promise((r) => setTimeout(r, 20));
    let kept = [];
    for (let round = 0; round < ${keptRounds}; round++) {
      const junk = [];
      for (let i = 0; i < ${rows}; i++) junk.push(new Array(1000).fill(round));
      kept.push(junk);
      await pause();
    }
    kept = null;
    for (let round = 0; round < 10; round++) {
      let junk = [];
      for (let i = 0; i < ${rows}; i++) junk.push(new Array(1000).fill(round));
      junk = null;
      await pause();
    }
  }`;

// What a process's descriptors are, by kind ("socket", "pipe",
// "anon_inode:[eventfd]", "/dev/dri/card0", "memfd:…" and other paths).
export function descriptorKinds(pid) {
  const kinds = {};
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    const kind = target.replace(/:\[\d+\]$/, "").replace(/ \(deleted\)$/, "");
    kinds[kind] = (kinds[kind] ?? 0) + 1;
  }
  return kinds;
}

// A straight line through the points: its slope and the slope's standard
// error, or null with fewer than three points or no spread in x.
export function slope(xs, ys) {
  const n = xs.length;
  if (n < 3) return null;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let sxx = 0;
  let sxy = 0;
  for (let i = 0; i < n; i++) {
    sxx += (xs[i] - mx) ** 2;
    sxy += (xs[i] - mx) * (ys[i] - my);
  }
  if (sxx === 0) return null;
  const b = sxy / sxx;
  const a = my - b * mx;
  const residual = ys.reduce((sum, y, i) => sum + (y - a - b * xs[i]) ** 2, 0);
  return { slope: b, intercept: a, error: Math.sqrt(residual / (n - 2) / sxx) };
}
