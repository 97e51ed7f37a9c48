/*
 * Holds the fixed wording agents rely on to choose a tool and fill in its arguments. The strings
 * describe behaviour that lives elsewhere, for example in the result and history formatting of
 * result_text.cpp, and nothing ties the two together at compile time. A change to a format, a
 * limit or a tool name therefore has to be carried into these strings by hand.
 */
#pragma once
// The texts an agent reads in the handshake and the tool catalogue, kept
// byte for byte in one place (a test pins their lengths).
#include <string_view>

namespace pmx::mcp::texts {

inline constexpr std::string_view kServerName = "pelmarotix";
// Default for McpServerOptions::version; a caller that sets the option replaces it.
inline constexpr std::string_view kServerVersion = "0.5.1";

// Names five tools and three file extensions in running text, so renaming a tool or changing what
// format_of accepts means editing this string too.
inline constexpr std::string_view kInstructions =
    "Pelmarotix transcribes local audio and video files to text on this computer. Use transcribe_files to start "
    "transcriptions, get_transcript to wait for and read the text, save_transcript to write it to a .txt, .md or "
    ".srt file, and cancel_transcription to stop a task submitted by mistake. list_transcripts searches past "
    "transcripts, including ones made in the desktop app where the user may have renamed speakers or corrected the "
    "text; when the user refers to a file that may already have been transcribed, check it first. Whether to reuse "
    "a past transcript or transcribe again is your decision based on what the user asked.";

// Property descriptions.
inline constexpr std::string_view kFilePaths = "Absolute local file paths to transcribe";
inline constexpr std::string_view kSpeakerDiarization =
    "Identify speakers when the user needs speaker labels. Defaults to false, independent of the desktop preference.";
inline constexpr std::string_view kLanguage =
    "Spoken language as an ISO code. Set it only when the user states the language; otherwise keep auto. Falls back "
    "to auto if the current model does not support it. Independent of the desktop preference.";
inline constexpr std::string_view kWaitSeconds =
    "Longest time to wait for an unfinished task. 0 returns immediately.";
// write_result_file holds to this: it refuses a relative path or another extension, and creates
// the file exclusively, so an existing one gives an error. The extension is compared without
// regard to case, so "A.SRT" is accepted.
inline constexpr std::string_view kOutputPath =
    "Absolute path of a new .txt, .md or .srt file. The parent directory must exist; existing files are never "
    "overwritten.";
inline constexpr std::string_view kQuery =
    "Only list results whose file name or transcript contains this text, case-insensitive";
// history_page sets next_offset to offset plus limit while that is below total. With 120 items and
// a limit of 50, offset 50 gives 100, and offset 100 gives no next_offset.
inline constexpr std::string_view kOffset = "Number of items to skip; pass next_offset to get the next page";
inline constexpr std::string_view kTaskId = "Task ID";
// history_page clamps the value to 1 through 50, so 0 gives one item and 200 gives fifty.
inline constexpr std::string_view kLimit = "Items per page";

// Tool descriptions.
inline constexpr std::string_view kTranscribeFiles =
    "Transcribe one or more local audio/video files to text (speech to text). Returns one task_id per file. Files "
    "are transcribed in the background one at a time, in submission order, taking from seconds to several minutes "
    "each depending on length; every call starts new transcriptions, even for files transcribed before. If the file "
    "may already have been transcribed, list_transcripts finds the past transcript. Then call get_transcript with "
    "each task_id; it waits for the transcription to finish.";
// The layout is the one format_transcription_result builds: a heading only where the speaker
// changes, one newline inside a turn and two between turns. Segments with blank text are skipped
// and do not end a turn.
inline constexpr std::string_view kGetTranscript =
    "Get the transcript text of one transcription task, waiting up to wait_seconds for it to finish. The text has "
    "one segment per line in spoken order. When speakers were identified, each speaker turn starts with a \"Speaker "
    "1:\" (or custom name) line and turns are separated by a blank line. No timestamps; use save_transcript with a "
    ".srt path when you need timing. If the task is still queued or processing when the wait ends, returns its "
    "status and progress (0-100) instead; call get_transcript again, with no need to sleep in between. Fails if the "
    "task failed or is unknown. Transcripts longer than 20000 characters are not returned inline; use "
    "save_transcript for them.";
// The .txt and .md forms add one final newline to the shared text. The .srt form comes from
// srt_text, which writes one numbered cue per segment with text and ignores the speaker fields.
inline constexpr std::string_view kSaveTranscript =
    "Save the transcript of one completed transcription task to a new local file, so you can read, search or edit "
    "it as a file. The format follows the extension: .txt or .md is the same text as get_transcript, for long "
    "transcripts; .srt is subtitles with start and end times per sentence, without speaker names, for subtitles or "
    "finding when something was said. The file is a snapshot; later edits in the app are not reflected.";
// history_page keeps the order of the items it is given, so newest first has to be settled before
// it is called. It leaves next_offset out on the last page, and file_size is null when the size is
// not known.
inline constexpr std::string_view kListTranscripts =
    "List or search past transcripts in the app history, newest first, including ones made in the desktop app or in "
    "earlier conversations. Use it to find the task_id of a past transcript, then call get_transcript. Each item has "
    "the file name and path, file_size in bytes, completion time, duration_seconds, speaker_count (0 when speakers "
    "were not identified), speakers_renamed (the user named speakers in the app) and a short preview. Returns total, "
    "the items of this page, and next_offset when more items exist.";
inline constexpr std::string_view kCancelTranscription =
    "Cancel one queued or processing transcription task, for example one submitted by mistake. Completed "
    "transcripts are not affected.";

}  // namespace pmx::mcp::texts
