// What the window benchmarks share: forced collections in the page, and the
// web process's descriptors by kind.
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
