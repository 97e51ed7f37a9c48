/*
 * Builds the schema in steps that lean on one another: transcripts and their segments come first,
 * AI results and scenes hang off a transcript, and previews are computed from segments. The order
 * matters, since later texts alter or read tables that earlier ones create. Deleting a transcript
 * removes its dependent rows through ON DELETE CASCADE, which SQLite honours only on connections
 * with foreign keys enabled; the usage totals have no such link.
 */
#pragma once
// The SQL text of every schema migration. These texts are pinned by their
// SHA-384 digests in the database ledger of every installation: once shipped,
// a text must never change, not even in a comment or in white space. A schema
// change is always a new migration with a new version.
#include <string_view>

namespace pmx::db::sql {

// IF NOT EXISTS lets this text pass over tables that are already there, without comparing their
// columns. A segment may have zero length (end_ms equal to start_ms), and a NULL speaker passes
// its CHECK. The unique index rejects a second segment with the same index in one transcript and
// also serves reads in segment order.
inline constexpr std::string_view kInitial = R"(-- Transcription results: one row per stored transcript.
CREATE TABLE IF NOT EXISTS transcription_results (
    task_id         TEXT    NOT NULL PRIMARY KEY,
    file_path       TEXT    NOT NULL,
    file_name       TEXT    NOT NULL,
    file_kind       TEXT    NOT NULL CHECK (file_kind IN ('audio', 'video')),
    file_size       INTEGER,
    created_at_ms   INTEGER NOT NULL,
    completed_at_ms INTEGER NOT NULL,
    updated_at_ms   INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_transcription_results_completed_at
ON transcription_results(completed_at_ms DESC);

-- Transcription segments: the timed pieces of text of one transcript.
CREATE TABLE IF NOT EXISTS transcription_segments (
    id            TEXT    NOT NULL PRIMARY KEY,
    task_id       TEXT    NOT NULL,
    segment_index INTEGER NOT NULL,
    start_ms      INTEGER NOT NULL,
    end_ms        INTEGER NOT NULL CHECK (end_ms >= start_ms),
    speaker       INTEGER CHECK (speaker BETWEEN 1 AND 15),
    text          TEXT    NOT NULL,
    FOREIGN KEY (task_id) REFERENCES transcription_results(task_id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_transcription_segments_order
ON transcription_segments(task_id, segment_index);
)";

// With task_id as the primary key, organising a transcript again has to replace or update its row;
// a plain second INSERT fails. The byok columns may be NULL under either provider.
inline constexpr std::string_view kAiResults = R"(-- AI-organised Markdown of a transcript, one row per transcript.
CREATE TABLE ai_results (
    task_id TEXT NOT NULL PRIMARY KEY,
    markdown TEXT NOT NULL,
    provider TEXT NOT NULL CHECK (provider IN ('byok', 'official')),
    model TEXT NOT NULL,
    byok_provider_id TEXT,
    byok_provider_name TEXT,
    generated_at_ms INTEGER NOT NULL,
    FOREIGN KEY (task_id) REFERENCES transcription_results(task_id) ON DELETE CASCADE
);
)";

// Existing segments get NULL, which the CHECK admits. The length is taken after trimming spaces,
// but the value is stored untrimmed: ' Ann ' counts as 3 and keeps its spaces, while a name of
// spaces alone counts as 0 and is refused.
inline constexpr std::string_view kSpeakerNames = R"(-- A name the user gave the speaker of a segment.
ALTER TABLE transcription_segments ADD COLUMN speaker_name TEXT
    CHECK (speaker_name IS NULL OR length(trim(speaker_name)) BETWEEN 1 AND 32);
)";

// Both rows are seeded with zero totals, so a plain UPDATE finds its row from the first use on.
inline constexpr std::string_view kUsageStats = R"(-- Cumulative usage totals. They are independent of the history:
-- deleting history records leaves them unchanged.
-- 'file' counts transcriptions of imported files, 'recording' live recordings.
CREATE TABLE usage_stats (
    source      TEXT    NOT NULL PRIMARY KEY CHECK (source IN ('file', 'recording')),
    count       INTEGER NOT NULL DEFAULT 0,
    duration_ms INTEGER NOT NULL DEFAULT 0
);

INSERT INTO usage_stats (source) VALUES ('file'), ('recording');
)";

// Rows written before this step hold NULL in both new columns, so readers must accept that. The
// scene table refers to the transcript and not to ai_results, which is why replacing an organising
// result leaves the scene document in place.
inline constexpr std::string_view kAiScenes = R"(-- `scene`: the kind of content recognised while a transcript is organised.
-- `conversation`: the whole organising and recognition conversation as a JSON
-- array of messages; scene generation continues it so that the model's prefix
-- cache is hit.
-- Scene values are validated when rows are read, not by a constraint, so that
-- a new scene needs no rebuilt table.
ALTER TABLE ai_results ADD COLUMN scene TEXT;
ALTER TABLE ai_results ADD COLUMN conversation TEXT;

-- The scene document of a transcript, one row per transcript. It is kept when
-- the transcript is organised again; `source_generated_at_ms` tells whether it
-- rests on an older organising result.
CREATE TABLE ai_scene_results (
    task_id TEXT NOT NULL PRIMARY KEY,
    scene TEXT NOT NULL,
    markdown TEXT NOT NULL,
    provider TEXT NOT NULL CHECK (provider IN ('byok', 'official')),
    model TEXT NOT NULL,
    byok_provider_id TEXT,
    byok_provider_name TEXT,
    generated_at_ms INTEGER NOT NULL,
    source_generated_at_ms INTEGER NOT NULL,
    FOREIGN KEY (task_id) REFERENCES transcription_results(task_id) ON DELETE CASCADE
);
)";

// The inner SELECT picks and orders the ten rows before group_concat joins them, and coalesce
// turns its NULL for no rows into '', as the column is NOT NULL. The triggers' guards rest on
// indices running from 0 without gaps: inserting segments 0 to 499 recomputes the preview ten
// times, not 500. The update trigger checks old and new values, so a segment leaving the first
// ten, or moving to another transcript, refreshes each preview it touched.
inline constexpr std::string_view kHistoryPreviews = R"(-- The history list's preview of each transcript, kept beside its row so that
-- listing thousands of transcripts reads no segment: the texts of the first
-- ten segments in index order joined by single spaces, cut to 120
-- characters, '' without segments. The triggers keep it current whoever
-- writes the segments.
ALTER TABLE transcription_results ADD COLUMN preview TEXT NOT NULL DEFAULT '';

UPDATE transcription_results SET preview = coalesce((SELECT substr(group_concat(text, ' '), 1, 120) FROM
    (SELECT text FROM transcription_segments s WHERE s.task_id = transcription_results.task_id
     ORDER BY segment_index LIMIT 10)), '');

CREATE TRIGGER transcription_preview_insert AFTER INSERT ON transcription_segments
WHEN NEW.segment_index < 10
BEGIN
    UPDATE transcription_results SET preview = coalesce((SELECT substr(group_concat(text, ' '), 1, 120) FROM
        (SELECT text FROM transcription_segments s WHERE s.task_id = NEW.task_id
         ORDER BY segment_index LIMIT 10)), '')
    WHERE task_id = NEW.task_id;
END;

CREATE TRIGGER transcription_preview_update AFTER UPDATE OF text, segment_index, task_id ON transcription_segments
WHEN NEW.segment_index < 10 OR OLD.segment_index < 10
BEGIN
    UPDATE transcription_results SET preview = coalesce((SELECT substr(group_concat(text, ' '), 1, 120) FROM
        (SELECT text FROM transcription_segments s WHERE s.task_id = transcription_results.task_id
         ORDER BY segment_index LIMIT 10)), '')
    WHERE task_id IN (NEW.task_id, OLD.task_id);
END;

CREATE TRIGGER transcription_preview_delete AFTER DELETE ON transcription_segments
WHEN OLD.segment_index < 10
BEGIN
    UPDATE transcription_results SET preview = coalesce((SELECT substr(group_concat(text, ' '), 1, 120) FROM
        (SELECT text FROM transcription_segments s WHERE s.task_id = OLD.task_id
         ORDER BY segment_index LIMIT 10)), '')
    WHERE task_id = OLD.task_id;
END;
)";

}  // namespace pmx::db::sql
