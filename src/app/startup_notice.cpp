/*
 * Turns a failed start into the headline and details shown to the user, in Chinese or English. One
 * call picks the language table, then joins a sentence for the failed part, the labelled path when
 * there is one, and a sentence for the cause. The lookups share no state, and the failure's
 * internal message never enters the notice.
 */
#include <fmt/format.h>

#include "app/startup.hpp"
#include "common/utf8.hpp"

namespace pmx::app::startup {
namespace {

// Wording that depends on the language alone. The fields are views, so they must point at text
// that outlives them, as the literals below do.
struct Texts {
  std::string_view headline;
  std::string_view file_label;
  std::string_view folder_label;
  std::string_view untouched_file;
  std::string_view untouched_folder;
  std::string_view cause_label;
};

// Filled by position with fields of one type, so two swapped texts would still compile; both
// tables must keep the struct's order.
constexpr Texts kChinese{"程序无法启动", "文件：", "文件夹：", "该文件未被改动。", "该文件夹未被改动。", "原因："};
constexpr Texts kEnglish{"The program could not start",
                         "File: ",
                         "Folder: ",
                         "The file was left untouched.",
                         "The folder was left untouched.",
                         "Cause: "};

// Whether a path is known changes the sentence for the data directory alone.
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
  // Every enumerator returns above, so only a value outside the enumeration ends here, with an
  // empty sentence. Having no default case lets the compiler warn about a new part without a text.
  return {};
}

// The cause in the user's words; the internal text (partly Chinese, partly
// the system's) is in the log and the crash record.
std::string_view cause_text(StartupCause cause, bool chinese) {
  switch (cause) {
    case StartupCause::Unknown: break;
    case StartupCause::NoHomeFolder:
      return chinese ? "环境变量 XDG_DATA_HOME 和 HOME 都没有指向一个文件夹。"
                     : "Neither XDG_DATA_HOME nor HOME names a folder.";
    case StartupCause::FileInPlaceOfFolder:
      return chinese ? "该位置是一个文件，而不是文件夹。" : "There is a file where a folder should be.";
    case StartupCause::FolderInPlaceOfFile:
      return chinese ? "该位置是一个文件夹，而不是文件。" : "There is a folder where a file should be.";
    case StartupCause::Damaged:
      return chinese ? "文件已损坏，或不是本程序写入的格式。"
                     : "The file is damaged or not in the form this program writes.";
    case StartupCause::NewerVersion:
      return chinese ? "该文件已被更新版本的程序升级，请使用更新的版本。"
                     : "The file was upgraded by a newer version of the program; use that version.";
    case StartupCause::Locked:
      return chinese ? "另一个程序正在使用该文件。" : "Another program is using the file.";
    case StartupCause::PermissionDenied:
      return chinese ? "没有访问权限。" : "Access was denied.";
    case StartupCause::ReadOnly:
      return chinese ? "该位置为只读，无法写入。" : "The location is read-only.";
    case StartupCause::DiskFull:
      return chinese ? "磁盘空间已满。" : "The disk is full.";
    case StartupCause::DiskError:
      return chinese ? "磁盘读写出错。" : "The disk could not be read or written.";
  }
  return chinese ? "发生了意外错误，详情已写入程序日志。"
                 : "An unexpected error occurred; the details are in the program's log.";
}

// The settings file and the database name a file; the rest name the data folder.
bool names_folder(FailedPart part) { return part != FailedPart::Settings && part != FailedPart::Database; }

// A start that fails on these has written nothing to the path it names; the
// account and profile steps come after the start created files in the folder.
bool left_untouched(FailedPart part) {
  return part == FailedPart::Settings || part == FailedPart::Database || part == FailedPart::DataDirectory;
}

}  // namespace

// For example, Settings with the file /d/s.json and the cause Damaged gives in English "The
// settings file could not be read.", "File: /d/s.json", "The file was left untouched.", a blank
// line and "Cause: The file is damaged or not in the form this program writes."
StartupNotice startup_notice(const StartupFailure& failure, bool chinese) {
  const Texts& texts = chinese ? kChinese : kEnglish;
  const bool has_file = !failure.file.empty();
  std::string details(what_failed(failure.part, has_file, chinese));
  if (has_file) {
    const bool folder = names_folder(failure.part);
    // A native path is raw bytes that need not be valid UTF-8, so it is converted before it joins
    // the text.
    fmt::format_to(std::back_inserter(details), "\n{}{}", folder ? texts.folder_label : texts.file_label,
                   lossy_utf8(failure.file.native()));
    // An Account failure with a path, for instance, gets the folder line but not this assurance.
    if (left_untouched(failure.part))
      fmt::format_to(std::back_inserter(details), "\n{}", folder ? texts.untouched_folder : texts.untouched_file);
  }
  // Stands outside the path block, so a failure without a file still states its cause.
  fmt::format_to(std::back_inserter(details), "\n\n{}{}", texts.cause_label, cause_text(failure.cause, chinese));
  return {std::string(texts.headline), std::move(details)};
}

}  // namespace pmx::app::startup
