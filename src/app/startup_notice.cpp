#include <fmt/format.h>

#include "app/startup.hpp"
#include "common/utf8.hpp"

namespace pmx::app::startup {
namespace {

// A cause longer than this is cut: the whole text is in the crash record.
constexpr std::size_t kMaxCauseBytes = 600;

struct Texts {
  std::string_view headline;
  std::string_view file_label;
  std::string_view folder_label;
  std::string_view untouched_file;
  std::string_view untouched_folder;
  std::string_view cause_label;
};

constexpr Texts kChinese{"程序无法启动", "文件：", "文件夹：", "该文件未被改动。", "该文件夹未被改动。", "原因："};
constexpr Texts kEnglish{"The program could not start",
                         "File: ",
                         "Folder: ",
                         "The file was left untouched.",
                         "The folder was left untouched.",
                         "Cause: "};

std::string_view what_failed(FailedPart part, bool has_file, bool chinese) {
  switch (part) {
    case FailedPart::Tray: return chinese ? "无法创建托盘图标。" : "The tray icon could not be created.";
    case FailedPart::DataDirectory:
      if (!has_file) return chinese ? "找不到当前用户的数据文件夹。" : "No data folder could be found for this user.";
      return chinese ? "数据文件夹无法使用：该位置不是文件夹。" : "The data folder cannot be used: the path is not a folder.";
    case FailedPart::Database: return chinese ? "无法打开历史记录数据库。" : "The history database could not be opened.";
    case FailedPart::Settings: return chinese ? "无法读取设置文件。" : "The settings file could not be read.";
    case FailedPart::Account: return chinese ? "无法加载账号数据。" : "The account data could not be loaded.";
    case FailedPart::AiService: return chinese ? "无法准备 AI 服务。" : "The AI service could not be prepared.";
    case FailedPart::Profile: return chinese ? "无法加载用户资料。" : "The profile data could not be loaded.";
    case FailedPart::Models: return chinese ? "无法准备模型服务。" : "The model service could not be prepared.";
  }
  return {};
}

// The settings file and the database name a file; the rest name the data folder.
bool names_folder(FailedPart part) { return part != FailedPart::Settings && part != FailedPart::Database; }

// A start that fails on these has written nothing to the path it names; the
// account and profile steps come after the start created files in the folder.
bool left_untouched(FailedPart part) {
  return part == FailedPart::Settings || part == FailedPart::Database || part == FailedPart::DataDirectory;
}

}  // namespace

StartupNotice startup_notice(const StartupFailure& failure, bool chinese) {
  const Texts& texts = chinese ? kChinese : kEnglish;
  const bool has_file = !failure.file.empty();
  std::string details(what_failed(failure.part, has_file, chinese));
  if (has_file) {
    const bool folder = names_folder(failure.part);
    fmt::format_to(std::back_inserter(details), "\n{}{}", folder ? texts.folder_label : texts.file_label,
                   lossy_utf8(failure.file.native()));
    if (left_untouched(failure.part))
      fmt::format_to(std::back_inserter(details), "\n{}", folder ? texts.untouched_folder : texts.untouched_file);
  }
  std::string_view cause = failure.message;
  const bool cut = cause.size() > kMaxCauseBytes;
  if (cut) cause = cause.substr(0, kMaxCauseBytes);
  fmt::format_to(std::back_inserter(details), "\n\n{}{}{}", texts.cause_label, lossy_utf8(cause), cut ? "…" : "");
  return {std::string(texts.headline), std::move(details)};
}

}  // namespace pmx::app::startup
