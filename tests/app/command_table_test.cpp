// The program's command list against the interface's full command table:
// names and run modes must match, and every command not yet registered must
// belong to an area that is still to come.
#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "command/dispatcher.hpp"

namespace pmx::app {
namespace {

using command::RunMode;
// One-letter names keep each table row to a name and its mode.
constexpr RunMode S = RunMode::Sync;
constexpr RunMode A = RunMode::Async;

// Written by hand, apart from build_command_table(), so a mode changed on one side alone shows up
// as a mismatch. A new command needs a row here, and the total checked at the end of the test has
// to rise with it.
const std::map<std::string, RunMode>& full_table() {
  // Built on the first call and kept until the program ends, so references and iterators into it
  // stay valid. A map holds a name once, so a row entered twice would not raise the size.
  static const std::map<std::string, RunMode> table = {
      {"export_logs", A},
      {"get_transcribe_runtime_state", S},
      {"take_read_only_data_folder", S},
      {"set_tray_menu_labels", S},
      {"open_permission_settings", S},
      {"get_general_settings", A},
      {"set_auto_start_enabled", A},
      {"get_ui_locale", A},
      {"set_ui_locale", A},
      {"get_ui_theme", A},
      {"set_ui_theme", A},
      {"get_recording_source", A},
      {"set_recording_source", A},
      {"get_recording_dir", A},
      {"set_recording_dir", A},
      {"get_transcription_language", A},
      {"set_transcription_language", A},
      {"get_speaker_diarization_enabled", A},
      {"set_speaker_diarization_enabled", A},
      {"get_software_update_settings", A},
      {"set_update_check_on_startup_enabled", A},
      {"track_event", S},
      {"get_analytics_enabled", A},
      {"set_analytics_enabled", A},
      {"get_model_state", A},
      {"get_model_download_progress", S},
      {"check_default_model", A},
      {"get_default_model_languages", A},
      {"download_model", A},
      {"select_default_model", A},
      {"delete_model", A},
      {"change_model_root", A},
      {"open_model_root", A},
      {"list_history", A},
      {"search_history", A},
      {"get_transcription_result", A},
      {"rename_history_record", A},
      {"delete_history_record", A},
      {"rename_transcription_speaker", A},
      {"update_transcription_segment_texts", A},
      {"allow_source_playback", A},
      {"get_usage_stats", A},
      {"import_media", A},
      {"list_active_tasks", A},
      {"discard_task", A},
      {"retry_task", A},
      {"start_live_recording", A},
      {"pause_live_recording", A},
      {"resume_live_recording", A},
      {"stop_live_recording", A},
      {"get_live_recording", S},
      {"edit_live_recording_segment", S},
      {"take_recovered_recording", S},
      {"list_recording_sources", A},
      {"open_recording_dir", A},
      {"has_access_token", S},
      {"account_avatar", S},
      {"send_email_code", A},
      {"email_login", A},
      {"logout", A},
      {"delete_account", A},
      {"external_login_start", A},
      {"external_login_poll", A},
      {"external_login_register", A},
      {"external_login_bind_email", A},
      {"bind_account_email", A},
      {"get_user_info", A},
      {"sync_user_info", A},
      {"get_ai_settings", A},
      {"list_byok_presets", S},
      {"save_byok_provider", A},
      {"delete_byok_provider", A},
      {"reveal_byok_api_key", A},
      {"delete_byok_api_key", A},
      {"set_default_ai_model", A},
      {"test_byok_connection", A},
      {"list_byok_models", A},
      {"start_ai_generation", A},
      {"get_ai_content_state", A},
      {"start_ai_scene_generation", A},
      {"get_ai_scene_state", A},
      {"get_mcp_settings", A},
      {"set_mcp_enabled", A},
      {"get_mcp_server_info", A},
  };
  return table;
}

// Areas whose commands are not built yet; remove a line when its area lands.
const std::set<std::string>& not_yet_built() {
  // Empty, so every command of the full table has to be registered now. A name put here excuses a
  // missing command, but the first loop of the test rejects it once that command is registered.
  static const std::set<std::string> names = {
  };
  return names;
}

TEST(CommandTable, MatchesTheInterfaceTable) {
  const auto table = build_command_table();
  std::set<std::string> registered;
  for (const auto& name : table->names()) {
    // insert().second is false for a name already seen, which catches a command the table lists
    // twice.
    EXPECT_TRUE(registered.insert(name).second) << "registered twice: " << name;
    auto expected = full_table().find(name);
    // ASSERT rather than EXPECT, because the next line dereferences the iterator.
    ASSERT_NE(expected, full_table().end()) << "not in the interface's table: " << name;
    EXPECT_EQ(table->find(name)->mode, expected->second) << name;
    // Keeps the pending list current: a command cannot be both registered and excused.
    EXPECT_FALSE(not_yet_built().contains(name)) << name << " is built: take it off the pending list";
  }
  // The other direction: the loop above finds commands unknown to the interface, this one finds
  // interface commands the program lacks.
  for (const auto& [name, mode] : full_table()) {
    // Already compared with its mode above.
    if (registered.contains(name)) continue;
    EXPECT_TRUE(not_yet_built().contains(name)) << "missing command: " << name;
  }
  // 82 of the interface's table, "take_recovered_recording" (the notice of
  // a recording recovered after a crash) and "take_read_only_data_folder" (the
  // notice of a data folder that cannot be written).
  EXPECT_EQ(full_table().size(), 84u);
}

}  // namespace
}  // namespace pmx::app
