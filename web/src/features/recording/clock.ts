// Elapsed recording time: mm:ss, and from one hour on h:mm:ss.
export function formatRecordingClock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const pad = (n: number) => String(n).padStart(2, "0");
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours > 0 ? `${hours}:${pad(minutes)}:${pad(seconds)}` : `${pad(minutes)}:${pad(seconds)}`;
}

// Counts the transcripts whose source lies in the recording folder.
export function recordingsInHistory(paths: string[], dir: string): number {
  if (!dir) return 0;
  return paths.filter((p) => p.startsWith(dir)).length;
}
