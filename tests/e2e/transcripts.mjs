// A stored transcript written straight into the database the way a finished
// task stores it, for tests that start from a transcript rather than a file.
import { execFileSync } from "node:child_process";

// `lines` are [speaker, text] pairs; segment i spans i * stepMs for lengthMs.
export function seedTranscript(database, taskId, { filePath, lines, stepMs, lengthMs }) {
  const script = `
import json, os, sqlite3, sys
task_id, file_path, lines, step, length = sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
db = sqlite3.connect(sys.argv[1], timeout=30)
db.execute("INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, completed_at_ms, updated_at_ms) VALUES (?, ?, ?, 'audio', NULL, 1, 2, 3)", (task_id, file_path, os.path.basename(file_path)))
for i, (speaker, text) in enumerate(lines):
    db.execute("INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, speaker, text) VALUES (?, ?, ?, ?, ?, ?, ?)", (f"{task_id}-s{i}", task_id, i, i * step, i * step + length, speaker, text))
db.commit()
`;
  execFileSync("/usr/bin/python3", ["-c", script, database, taskId, filePath, JSON.stringify(lines), String(stepMs), String(lengthMs)]);
}
