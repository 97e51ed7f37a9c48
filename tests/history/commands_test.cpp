/*
 * Calls the history commands by name through a dispatch harness and checks what comes out on each
 * side: the JSON answer, the stored records, the files on disk and the log lines. The fixture
 * registers a module state made of the repository, a playback server and the recordings folder,
 * and the commands find it through the registry. Tests save records straight into the repository,
 * call commands on them, and read the repository again to see what changed. The playback tests go
 * further and fetch the returned addresses over real sockets, so the server must be stopped when a
 * test ends.
 */
#include "history/commands.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "history/module_state.hpp"
#include "history/repository_fixture.hpp"
#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_client.hpp"

namespace pmx::history {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The count is in units and not in bytes, so a multi-byte character repeated 255 times is 255
// characters but a longer string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are on disk
// before the caller goes on. The default content serves tests in which the file merely has to
// exist.
void write_file(const fs::path& path, std::string_view bytes = "RIFF") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Inodes of the TCP sockets this process is listening on.
std::set<std::string> listening_sockets() {
  std::set<std::string> ours;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read. The error code form then gives an
    // empty path, which fails the prefix test, instead of throwing.
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec).string();
    // Takes the number out of the link text: "socket:[12345]" has 14 characters, 8 before the
    // number and one bracket after it, so substr(8, 5) gives "12345".
    if (target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> listening;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of the table holds column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is a listening socket. The tables cover the whole network namespace, so the inode
      // must also be among this process's own descriptors; a port opened by some other program
      // does not count.
      if (state == "0A" && ours.contains(inode)) listening.insert(inode);
    }
  }
  return listening;
}

class HistoryCommands : public test::RepositoryTest {
 protected:
  void SetUp() override {
    // The base goes first because root_, used on the next line, belongs to it.
    RepositoryTest::SetUp();
    app_data_ = root_ / "appdata";
    fs::create_directories(app_data_);
    server_ = std::make_shared<task::SourceServer>();
    // The state shares the server with the fixture, which lets a test stop the same server the
    // commands use.
    auto state = std::make_shared<HistoryModuleState>(HistoryModuleState{repo_, server_, app_data_ / "recordings"});
    harness_.registry().manage(state);
    harness_.registry().manage<command::AppHandle>(
        std::make_shared<pmx::test::FakeAppHandle>(command::AppPaths{app_data_, app_data_, app_data_ / "logs"}));
    register_history_commands(harness_.table());
  }
  void TearDown() override {
    // One test stops the server itself, so this can be the second stop and has to be harmless
    // then.
    server_->stop();
    RepositoryTest::TearDown();
  }

  // The default is an empty object, for commands that take no arguments.
  pmx::test::Answer call(const std::string& name, Json args = Json::object()) {
    return harness_.dispatch(name, std::move(args));
  }
  static void expect_error(const pmx::test::Answer& answer, std::string_view code) {
    EXPECT_FALSE(answer.resolved) << answer.text;
    // For failures that answer a record with a code. A failure that answers a plain string, such
    // as an argument of the wrong type, is checked through failure_text() instead.
    EXPECT_EQ(answer.value().value("code", ""), code) << answer.text;
  }
  // Info lines of the history commands, in order.
  static std::vector<std::string> command_lines(const pmx::test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.message.starts_with("[history][command]")) out.push_back(r.message);
    return out;
  }

  fs::path app_data_;
  std::shared_ptr<task::SourceServer> server_;
  pmx::test::DispatchHarness harness_;
};

TEST_F(HistoryCommands, ReadCommandsAnswerTheRecordsAndLogTheirLines) {
  auto result = test::transcript("t1", {"hello", "world"}, "talk.wav");
  result.segments[0].speaker = 1;
  save_ok(result);
  pmx::test::LogCapture logs;

  const auto list = call("list_history");
  ASSERT_TRUE(list.resolved) << list.text;
  EXPECT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0]["preview"], "hello world");
  // Key order matters here: task_id has to come first in the answer, which comparing objects by
  // value might not show.
  EXPECT_EQ(list.value()[0].begin().key(), "task_id");

  const auto got = call("get_transcription_result", {{"taskId", "t1"}});
  ASSERT_TRUE(got.resolved);
  EXPECT_EQ(got.value(), to_json(result));
  expect_error(call("get_transcription_result", {{"taskId", "nope"}}), "410004");
  EXPECT_EQ(call("get_transcription_result", {{"taskId", "nope"}}).value().dump(),
            R"({"code":"410004","message":"转录结果不存在"})");

  // The query is trimmed and matched without regard to case: "  WORLD " finds the record whose
  // text holds "world". An empty query returns the record too.
  EXPECT_EQ(call("search_history", {{"query", "  WORLD "}}).value(), Json::array({"t1"}));
  EXPECT_EQ(call("search_history", {{"query", ""}}).value(), Json::array({"t1"}));
  // A transcript is stored at this point, yet all totals are zero: saving a record does not by
  // itself add to the usage figures.
  EXPECT_EQ(call("get_usage_stats").value().dump(),
            R"({"file_count":0,"file_duration_ms":0,"recording_count":0,"recording_duration_ms":0})");

  // The line for a lookup is written whether or not the record exists, so the two calls for "nope"
  // leave two lines. Searching and reading the statistics leave none with this prefix.
  EXPECT_THAT(command_lines(logs), ElementsAre("[history][command] list_history returned 1",
                                               "[history][command] get_transcription_result t1",
                                               "[history][command] get_transcription_result nope",
                                               "[history][command] get_transcription_result nope"));
}

TEST_F(HistoryCommands, RenameChecksTheNameBeforeTheRepository) {
  save_ok(test::transcript("t", {"x"}, "old.wav"));
  // The cases fix the order of the checks as well as their codes. Ideographic spaces are trimmed
  // like blanks, which leaves an empty name. The fourth name has 150 + 1 + 149 = 300 characters
  // and a slash, and must be refused for its length before its forbidden character is looked at.
  const struct {
    std::string name;
    const char* code;
  } refused[] = {
      {"\u3000\u3000", "410001"},
      {"   ", "410001"},
      {repeat("名", 256), "410002"},
      {repeat("a", 150) + "/" + repeat("b", 149), "410002"},
      {"a\tb", "410003"},
      {"a:b", "410003"},
  };
  for (const auto& c : refused) {
    pmx::test::LogCapture logs;
    expect_error(call("rename_history_record", {{"taskId", "t"}, {"fileName", c.name}}), c.code);
    EXPECT_TRUE(logs.records().empty()) << c.code;  // no line for a refused name
  }
  EXPECT_EQ(repo_->get("t").value()->file_name, "old.wav");

  pmx::test::LogCapture logs;
  // The name is 258 characters as sent and exactly 255 once trimmed, so trimming has to come
  // before the length check. The limit counts characters: these 255 take 765 bytes in UTF-8.
  const auto renamed = call("rename_history_record", {{"taskId", "t"}, {"fileName", "  " + repeat("名", 255) + " "}});
  ASSERT_TRUE(renamed.resolved) << renamed.text;
  EXPECT_EQ(renamed.text, "null");
  EXPECT_EQ(repo_->get("t").value()->file_name, repeat("名", 255));
  // The log shows the trimmed name, the same one that was stored.
  EXPECT_THAT(command_lines(logs), ElementsAre("[history][command] rename_history_record t " + repeat("名", 255)));
  // With a valid name the call gets as far as the repository, and there the missing record is what
  // fails.
  expect_error(call("rename_history_record", {{"taskId", "missing"}, {"fileName", "x"}}), "410004");
}

TEST_F(HistoryCommands, SpeakerRenameChecksTheNameAndAnswersTheChangedIds) {
  auto result = test::transcript("s", {"a", "b", "c"});
  // All three segments get the same speaker, so that applying a rename to all has more to change
  // than the one id that is sent.
  for (auto& segment : result.segments) segment.speaker = 1;
  save_ok(result);
  const auto& ids = result.segments;
  const std::string emoji = "😀";
  // The limit is 32 characters with an emoji counted as one: 32 letters and an emoji are 33 and
  // refused, while 31 and an emoji are accepted below. The paragraph separator is a forbidden
  // character, and a lone no-break space is trimmed to nothing.
  const struct {
    std::string name;
    const char* code;
  } refused[] = {
      {repeat("a", 32) + emoji, "410006"},
      {"a\u2029b", "410007"},
      {"\u00a0", "410005"},
  };
  for (const auto& c : refused) {
    pmx::test::LogCapture logs;
    expect_error(call("rename_transcription_speaker",
                      {{"taskId", "s"}, {"segmentIds", {ids[0].id}}, {"name", c.name}, {"applyToAll", false}}),
                 c.code);
    EXPECT_TRUE(logs.records().empty()) << c.code;
  }

  // One id sent, three changed: the answer and the log line follow the repository.
  pmx::test::LogCapture logs;
  const auto renamed = call("rename_transcription_speaker", {{"taskId", "s"},
                                                             {"segmentIds", {ids[0].id}},
                                                             {"name", " " + repeat("a", 31) + emoji + " "},
                                                             {"applyToAll", true}});
  ASSERT_TRUE(renamed.resolved) << renamed.text;
  // Collected in a set because the test does not fix the order in which the ids are answered.
  std::set<std::string> answered;
  for (const auto& id : renamed.value()) answered.insert(id.get<std::string>());
  EXPECT_EQ(answered, (std::set<std::string>{ids[0].id, ids[1].id, ids[2].id}));
  EXPECT_EQ(repo_->get("s").value()->segments[1].speaker_name, repeat("a", 31) + emoji);
  EXPECT_THAT(command_lines(logs), ElementsAre("[history][command] speaker_renamed task_id=s segments=3 apply_to_all=true"));

  // An empty list of ids has a code of its own, whereas a value that is not a list fails while the
  // arguments are read and gets a text naming the argument.
  expect_error(call("rename_transcription_speaker",
                    {{"taskId", "s"}, {"segmentIds", Json::array()}, {"name", "x"}, {"applyToAll", false}}),
               "410008");
  const auto bad_type = call("rename_transcription_speaker",
                             {{"taskId", "s"}, {"segmentIds", "not a list"}, {"name", "x"}, {"applyToAll", false}});
  EXPECT_FALSE(bad_type.resolved);
  EXPECT_THAT(bad_type.failure_text(), HasSubstr("segmentIds"));
}

TEST_F(HistoryCommands, TextEditsAreReadStrictlyAndAppliedWhole) {
  save_ok(test::transcript("e", {"one", "two"}));
  const auto segments = repo_->get("e").value()->segments;
  pmx::test::LogCapture logs;
  // An edit may be an object with id and text or a pair of the two. Fields that are not known,
  // like note here, are ignored, and an empty text is a valid edit.
  const auto edited = call("update_transcription_segment_texts",
                           {{"taskId", "e"},
                            {"edits", Json::array({Json{{"id", segments[0].id}, {"text", " ONE "}, {"note", 1}},
                                                   Json::array({segments[1].id, ""})})}});
  ASSERT_TRUE(edited.resolved) << edited.text;
  EXPECT_EQ(edited.text, "null");
  const auto after = repo_->get("e").value()->segments;
  EXPECT_EQ(after[0].text, " ONE ");  // stored as sent
  EXPECT_EQ(after[1].text, "");

  // The three shapes that must be refused are a list with a third element, an object without text,
  // and an id that is a number.
  for (const Json& bad : {Json::array({Json::array({segments[0].id, "x", "y"})}),
                          Json::array({Json{{"id", segments[0].id}}}), Json::array({Json{{"id", 1}, {"text", "x"}}})}) {
    const auto refused = call("update_transcription_segment_texts", {{"taskId", "e"}, {"edits", bad}});
    EXPECT_FALSE(refused.resolved) << bad.dump();
    EXPECT_TRUE(refused.value().is_string()) << refused.text;  // the machinery's text, not a record
    EXPECT_THAT(refused.failure_text(), HasSubstr("edits")) << refused.text;
  }
  EXPECT_EQ(repo_->get("e").value()->segments[0].text, " ONE ");

  // The first edit is valid and the second names an unknown segment. The check after it shows that
  // the valid one was not applied either: the edits of a call take effect together or not at all.
  expect_error(call("update_transcription_segment_texts",
                    {{"taskId", "e"}, {"edits", Json::array({Json::array({segments[0].id, "x"}), Json::array({"nope", "y"})})}}),
               "410004");
  EXPECT_EQ(repo_->get("e").value()->segments[0].text, " ONE ");

  const auto empty = call("update_transcription_segment_texts", {{"taskId", "e"}, {"edits", Json::array()}});
  EXPECT_EQ(empty.text, "null");
  // Two lines for all the calls above: refused edits leave none, while an empty list counts as a
  // success and is logged with zero segments.
  EXPECT_THAT(command_lines(logs), ElementsAre("[history][command] segment_texts_updated task_id=e segments=2",
                                               "[history][command] segment_texts_updated task_id=e segments=0"));
}

TEST_F(HistoryCommands, DeletingRemovesOnlyOwnedUnsharedRecordings) {
  const auto owned = app_data_ / "recordings" / "sub" / "x.wav";
  // The folder's name begins with "recordings", so comparing paths as plain text would take this
  // file for an owned one. Ownership has to be decided by whole path components.
  const auto sibling = app_data_ / "recordings-old" / "x.wav";
  const auto imported = root_ / "music" / "song.mp3";
  const auto shared = app_data_ / "recordings" / "shared.wav";
  for (const auto& path : {owned, sibling, imported, shared}) write_file(path);

  auto with_path = [&](std::string id, std::string path) {
    auto result = test::transcript(std::move(id), {"x"});
    result.file_path = std::move(path);
    save_ok(result);
  };
  with_path("owned", owned.string());
  with_path("sibling", sibling.string());
  with_path("imported", imported.string());
  // The same recording stored twice: once by absolute path, once relative
  // to the application data directory (imported again as a file).
  with_path("shared-a", shared.string());
  // Both spellings must resolve to one file before the records are compared. If they did not,
  // deleting the first record would remove a recording the second still uses.
  with_path("shared-b", "recordings/shared.wav");

  pmx::test::LogCapture logs;
  EXPECT_EQ(call("delete_history_record", {{"taskId", "owned"}}).text, "null");
  EXPECT_FALSE(fs::exists(owned));
  EXPECT_EQ(call("delete_history_record", {{"taskId", "sibling"}}).text, "null");
  EXPECT_TRUE(fs::exists(sibling));
  EXPECT_EQ(call("delete_history_record", {{"taskId", "imported"}}).text, "null");
  EXPECT_TRUE(fs::exists(imported));
  EXPECT_TRUE(logs.contains("[task][source] skip_remove_unowned"));

  EXPECT_EQ(call("delete_history_record", {{"taskId", "shared-a"}}).text, "null");
  EXPECT_TRUE(fs::exists(shared)) << "another record still uses the recording";
  EXPECT_EQ(call("delete_history_record", {{"taskId", "shared-b"}}).text, "null");
  EXPECT_FALSE(fs::exists(shared)) << "the last record took its recording with it";

  // The records are gone in all cases, including those whose file was left on disk.
  EXPECT_EQ(repo_->list().value().size(), 0u);
  // Deleting an id that does not exist is a success, so repeating a delete does no harm.
  EXPECT_EQ(call("delete_history_record", {{"taskId", "never"}}).text, "null");
  EXPECT_EQ(command_lines(logs).front(), "[history][command] delete_history_record owned");
}

TEST_F(HistoryCommands, PlaybackAdmitsOnlyExistingFiles) {
  // Taken first because the process may already be listening for other reasons; the checks below
  // compare with this set.
  const auto before = listening_sockets();
  auto with_path = [&](std::string id, std::string path) {
    auto result = test::transcript(std::move(id), {"x"});
    result.file_path = std::move(path);
    save_ok(result);
  };
  with_path("gone", (root_ / "missing.wav").string());
  // The path exists but is a folder, so testing for existence alone would let it through.
  fs::create_directories(root_ / "a-directory");
  with_path("dir", (root_ / "a-directory").string());

  {
    pmx::test::LogCapture logs;
    // The line with the full path is written at Debug and would be dropped at Info. The warning
    // that is seen at the usual level carries the task id and no path.
    log::set_min_level(log::Level::Debug);
    EXPECT_EQ(call("allow_source_playback", {{"taskId", "gone"}}).value().dump(),
              R"({"code":"410009","message":"原文件不存在"})");
    log::set_min_level(log::Level::Info);
    std::vector<pmx::test::LogRecord> lines;
    for (const auto& r : logs.records())
      if (r.message.starts_with("[task][source]")) lines.push_back(r);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].message, "[task][source] source_missing task_id=gone");
    EXPECT_EQ(lines[1].level, log::Level::Debug);
    EXPECT_EQ(lines[1].message, "[task][source] source_missing file_path=" + (root_ / "missing.wav").string());
  }
  expect_error(call("allow_source_playback", {{"taskId", "dir"}}), "410009");
  expect_error(call("allow_source_playback", {{"taskId", "unknown"}}), "410004");
  // The server opens its port with the first accepted file, not when it is created or when a
  // request is refused.
  EXPECT_EQ(listening_sockets(), before) << "no port may be opened for a refused file";

  // A relative stored path lies under the application data directory.
  write_file(app_data_ / "recordings" / "r.wav", "sound bytes");
  with_path("rel", "recordings/r.wav");
  pmx::test::LogCapture logs;
  const auto first = call("allow_source_playback", {{"taskId", "rel"}});
  const auto second = call("allow_source_playback", {{"taskId", "rel"}});
  ASSERT_TRUE(first.resolved && second.resolved) << first.text << second.text;
  static const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/[0-9a-f]{32})");
  std::smatch a, b;
  // Kept in named strings because the match results hold iterators into them, and a[1] is still
  // read in the loop at the end.
  const auto first_url = first.value().get<std::string>();
  const auto second_url = second.value().get<std::string>();
  ASSERT_TRUE(std::regex_match(first_url, a, shape)) << first_url;
  ASSERT_TRUE(std::regex_match(second_url, b, shape)) << second_url;
  // Two calls for one record give two tokens on one port, so an address cannot be assumed to stay
  // the same between calls.
  EXPECT_NE(first_url, second_url);
  EXPECT_EQ(a[1], b[1]);
  EXPECT_EQ(listening_sockets().size(), before.size() + 1) << "one server for both addresses";
  // The part after the last slash is what grants access to the file, so it must not turn up in any
  // log line.
  for (const auto& r : logs.records()) EXPECT_THAT(r.message, ::testing::Not(HasSubstr(first_url.substr(first_url.rfind('/') + 1))));

  for (const auto& url : {first_url, second_url}) {
    pmx::test::RawConnection connection(static_cast<std::uint16_t>(std::stoi(a[1])));
    ASSERT_TRUE(connection.get(url.substr(url.rfind('/'))));
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "sound bytes");
  }
}

// The file of an imported record stays on disk when the record goes, but
// its playback addresses go with the record.
TEST_F(HistoryCommands, DeletingARecordWithdrawsItsPlaybackAddresses) {
  write_file(root_ / "imported.wav", "sound bytes");
  // Both records point at the same file. That way the test can tell withdrawal by record from
  // withdrawal by file.
  for (const std::string id : {"gone", "kept"}) {
    auto result = test::transcript(id, {"x"});
    result.file_path = (root_ / "imported.wav").string();
    save_ok(result);
  }
  const auto status = [](const std::string& url) {
    // The last colon stands before the port, and stoi stops at the slash that follows the digits.
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    pmx::test::RawConnection connection(port);
    // A request that cannot be sent gives 0, which differs from the 404 of a server that is
    // running but no longer knows the address.
    if (!connection.get(url.substr(url.rfind('/')))) return 0;
    return connection.read_response().value_or(pmx::test::RawResponse{}).status;
  };
  const auto gone = call("allow_source_playback", {{"taskId", "gone"}}).value().get<std::string>();
  const auto kept = call("allow_source_playback", {{"taskId", "kept"}}).value().get<std::string>();
  // The address has to work before the delete; otherwise the 404 further down would prove nothing.
  ASSERT_EQ(status(gone), 200);
  ASSERT_TRUE(call("delete_history_record", {{"taskId", "gone"}}).resolved);
  ASSERT_TRUE(fs::exists(root_ / "imported.wav"));
  EXPECT_EQ(status(gone), 404);
  EXPECT_EQ(status(kept), 200);
}

TEST_F(HistoryCommands, APlaybackServerThatCannotStartIsAnInternalError) {
  // The file exists, so the call gets past the check for a missing source and fails at the server
  // instead.
  write_file(root_ / "here.wav");
  auto result = test::transcript("here", {"x"});
  result.file_path = (root_ / "here.wav").string();
  save_ok(result);
  // Stopped before its first use. A stopped server must refuse to start again for this call rather
  // than open a port.
  server_->stop();
  pmx::test::LogCapture logs;
  const auto answer = call("allow_source_playback", {{"taskId", "here"}});
  // The caller gets a general code and message, while the cause goes to the log line checked next.
  EXPECT_EQ(answer.value().dump(), R"({"code":"400900","message":"系统内部错误"})");
  EXPECT_TRUE(logs.contains("[system][error] internal source="));
}

}  // namespace
}  // namespace pmx::history
