/*
 * Covers the pieces the desktop shell is assembled from: the application context built from
 * embedded configuration, locale names, the bridge's origin check and reply envelope, scripted
 * dialog answers, and the starting point of file choosers. The context is checked once with the
 * real embedded files and then with small broken ones. The other tests call plain functions with
 * tables of inputs, and only the chooser test touches the disk.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/platform_services.hpp"

namespace pmx::shell {
namespace {

TEST(AppContext, CarriesTheApplicationsIdentityWindowAndUpdater) {
  const AppContext context = build_app_context(generated::config_files(), generated::web_assets());
  EXPECT_EQ(context.identifier, "app.pelmarotix");
  EXPECT_EQ(context.product_name, "pelmarotix");
  EXPECT_EQ(context.version, "0.5.1");
  EXPECT_EQ(context.semver.major, 0u);
  EXPECT_EQ(context.semver.minor, 5u);
  EXPECT_EQ(context.semver.patch, 1u);
  const WindowConfig& w = context.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "沛墨声");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 700);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.incognito);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_EQ(context.capability_ids, (std::vector<std::string>{"default", "desktop-capability", "mobile-capability"}));
  EXPECT_EQ(context.updater.pubkey.size(), 152u);
  // 512 shifted left by 20 bits is 536,870,912 bytes, or 512 MiB. The 64-bit type is chosen before
  // the shift.
  EXPECT_EQ(context.updater.max_package_bytes, std::uint64_t(512) << 20);
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(context.updater.endpoints[0].ends_with("/update.json"));
  // A PNG file starts with the byte 0x89, so the letters begin at offset 1.
  EXPECT_EQ(context.icon_png.substr(1, 3), "PNG");
  EXPECT_FALSE(context.assets.empty());
}

TEST(AppContext, BrokenConfigurationThrows) {
  EXPECT_THROW(build_app_context({}, {}), std::runtime_error);
  // Each configuration breaks at exactly one point, before anything else is missed.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"productName":"p","version":"0.5","identifier":"x"})", "invalid version 0.5"},
      {R"({"productName":"p","version":"0.5.1"})", "missing field `identifier`"},
  };
  for (const auto& [config, message] : cases) {
    // The configuration is stored here as plain text, so its stored size and its original size are
    // the same.
    const EmbeddedFile files[] = {{"/pelmarotix.json", config, config.size()}};
    try {
      build_app_context(files, {});
      // Reached only if no exception was thrown. It records the failure without leaving the test,
      // so the remaining configurations still run.
      ADD_FAILURE() << "accepted: " << config;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(Locale, PosixNamesBecomeBcp47Tags) {
  // The encoding after the dot is dropped and the underscore becomes a hyphen. The modifier @latin
  // turns into the script Latn, which goes between language and region. C and POSIX name no
  // language and give no tag, even with an encoding attached.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en_US.UTF-8", "en-US"}, {"zh_CN.utf8", "zh-CN"}, {"zh_TW", "zh-TW"},  {"ja", "ja"},
      {"sr_RS@latin", "sr-Latn-RS"}, {"C", std::nullopt}, {"POSIX", std::nullopt}, {"C.UTF-8", std::nullopt},
  };
  for (const auto& [posix, tag] : cases) EXPECT_EQ(bcp47_from_posix(posix), tag) << posix;
}

TEST(Bridge, OnlyOurSchemeIsALocalOrigin) {
  EXPECT_TRUE(is_local_origin("pelmarotix://localhost/index.html"));
  EXPECT_TRUE(is_local_origin("pelmarotix://localhost"));
  // Comparing only the start of the address would accept this one, so the host has to end right
  // after localhost.
  EXPECT_FALSE(is_local_origin("pelmarotix://localhost.evil.com/"));
  EXPECT_FALSE(is_local_origin("https://localhost/"));
  EXPECT_FALSE(is_local_origin("about:blank"));
  // The second argument is already JSON and is inserted unchanged, which is why the error below
  // carries its own quotes. The flag picks the key, value or error.
  EXPECT_EQ(envelope(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(envelope(false, R"("refused")"), R"({"ok":false,"error":"refused"})");
}

TEST(DialogScript, AnswersInOrderThenCancels) {
  // Each kind of dialog has its own list of answers. A bare value such as true counts as a single
  // answer, and a kind that is absent from the script gives nullopt from the first call.
  auto script = DialogScript::from_json(Json::parse(R"({"save":["/tmp/a","/tmp/b"],"message":true})"));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->next("save"), Json("/tmp/a"));
  EXPECT_EQ(script->next("save"), Json("/tmp/b"));
  EXPECT_EQ(script->next("save"), std::nullopt);
  EXPECT_EQ(script->next("message"), Json(true));
  EXPECT_EQ(script->next("open"), std::nullopt);
}

// Choosers open where the user's files are: never at "Recent", and a save
// never in the program's working directory.
TEST(ChooserStart, OpensInTheGivenFolderElseTheLastElseTheDocuments) {
  const auto root = std::filesystem::temp_directory_path() / "pmx-chooser-start";
  std::filesystem::create_directories(root / "models");
  std::ofstream(root / "note.txt") << "x";
  const auto dir = root.string();
  struct Case {
    std::string default_path;
    bool save;
    std::string last;
    ChooserStart start;
  };
  // An existing default path wins over the last folder, and the last folder over the documents
  // folder. For a save, the file need not exist: models/new.docx splits into its folder and the
  // name new.docx. A last folder that has since disappeared is passed over. The documents folder
  // is the final fallback and is returned without having been created here.
  const Case cases[] = {
      {dir + "/models", false, "", {dir + "/models", ""}},
      {dir + "/note.txt", false, "", {dir, ""}},
      {dir + "/gone/deeper", false, "/tmp", {"/tmp", ""}},
      {"", false, dir, {dir, ""}},
      {"", false, "", {"/home/docs", ""}},
      {"", false, dir + "/removed", {"/home/docs", ""}},
      {"meeting.srt", true, "", {"/home/docs", "meeting.srt"}},
      {"meeting.srt", true, dir, {dir, "meeting.srt"}},
      {dir + "/models/new.docx", true, "/tmp", {dir + "/models", "new.docx"}},
      {dir + "/models", true, "", {dir + "/models", ""}},
  };
  for (const auto& c : cases) {
    const auto start = chooser_start(c.default_path, c.save, c.last, "/home/docs");
    EXPECT_EQ(start.folder, c.start.folder) << c.default_path << " last=" << c.last;
    EXPECT_EQ(start.name, c.start.name) << c.default_path;
  }
  // The loop uses EXPECT rather than ASSERT, so this cleanup is reached even when a case fails.
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pmx::shell
