// Stored transcripts written straight into the program's database, the way a
// finished task stores them, for the real-window benchmarks.
import { execFileSync } from "node:child_process";

const words = ["budget", "meeting", "plan", "quarter", "review", "seats", "今天", "会议", "İstanbul", "straße"];

// `n` segments of 6–14 words, two speakers, a sentence end every fourth.
export function transcript(id, n, { fileName = `${id}.wav`, at = 1 } = {}) {
  return {
    id,
    fileName,
    at,
    segments: Array.from({ length: n }, (_, i) => [
      i * 2500,
      i * 2500 + 2200,
      i % 7 < 4 ? 1 : 2,
      Array.from({ length: 6 + (i % 9) }, (_, k) => words[(i + k * 3) % words.length]).join(" ") + (i % 4 === 3 ? "." : ""),
    ]),
  };
}

export function seed(database, records) {
  const script = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
for r in json.load(sys.stdin):
    db.execute("INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, completed_at_ms, updated_at_ms) VALUES (?, ?, ?, 'audio', NULL, ?, ?, ?)",
               (r["id"], "/nowhere/" + r["fileName"], r["fileName"], r["at"], r["at"], r["at"]))
    db.executemany("INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, speaker, text) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   [(r["id"] + "-s" + str(i), r["id"], i, s[0], s[1], s[2], s[3]) for i, s in enumerate(r["segments"])])
db.commit()
`;
  execFileSync("/usr/bin/python3", ["-c", script, database], { input: JSON.stringify(records), maxBuffer: 1 << 26 });
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
