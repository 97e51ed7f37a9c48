/*
 * Builds one ModelError after another through its factory functions and compares the code, the
 * user message, the debug form and the logged warning with a table. Making an error is itself what
 * logs, so each row holds a function that is called only once a fresh LogCapture is listening. At
 * the end the error is turned into an AppError, to check what reaches the interface.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include <nlohmann/json.hpp>

#include "model/error.hpp"
#include "model/transcription_models.hpp"
#include "support/log_capture.hpp"

namespace pmx::model {
namespace {

// Wraps an errno value the way a failed file call would report it, so the io rows need no real
// full disk or missing permission.
std::error_code os(int e) { return {e, std::generic_category()}; }

TEST(ModelError, OneTableOfCodesMessagesDebugFormsAndLogLines) {
  struct Case {
    // A function rather than a finished error: an error built with the table would log before the
    // capture of its row exists.
    std::function<ModelError()> make;
    std::string_view code;
    std::string_view message;
    std::string debug;      // exact, or a prefix when it ends in "…"
    std::string log_line;   // a substring of the one warning, or empty: nothing logged
  };
  // ModelError::io chooses by errno: ENOSPC gives 411007, EACCES and EPERM give 411009, and others
  // such as EROFS or EDQUOT fall to the general 411900. An exceeded quota is thus not reported as
  // a full disk. The context "write /m/a" appears in the log line but not in the debug form.
  // not_ready chooses by directory: the detector, punctuation and speaker parts have codes of
  // their own, and any other id gives 411002. Settings errors keep their own 412 codes.
  const std::vector<Case> cases{
      {[] { return ModelError::unknown_model("x"); }, "411001", "未知模型", "UnknownModel { model_id: \"x\" }", ""},
      {[] { return ModelError::default_not_ready(); }, "411002", "默认模型未准备好，请下载或修复模型", "DefaultNotReady", ""},
      // A directory of the default model that is not ready is named when it is a shared part.
      {[] { return ModelError::not_ready("SenseVoiceSmall-onnx"); }, "411002", "默认模型未准备好，请下载或修复模型",
       "DefaultNotReady", ""},
      {[] { return ModelError::not_ready(transcription_models::kVadCatalogId); }, "411011",
       "语音检测模型已损坏或缺失，请在模型设置中修复", "DetectorNotReady", ""},
      {[] { return ModelError::not_ready(transcription_models::kPunctuationCatalogId); }, "411012",
       "标点模型已损坏或缺失，请在模型设置中修复", "PunctuationNotReady", ""},
      {[] { return ModelError::not_ready(transcription_models::kSpeakerCatalogId); }, "411013",
       "说话人模型已损坏或缺失，请在模型设置中修复", "SpeakerNotReady", ""},
      {[] { return ModelError::must_download_before_default(); }, "411003", "请先下载并校验该模型后再设为默认模型",
       "MustDownloadBeforeDefault", ""},
      {[] { return ModelError::delete_current_default_forbidden(); }, "411004",
       "无法删除当前所选模型，请先切换默认模型", "DeleteCurrentDefaultForbidden", ""},
      {[] { return ModelError::download("boom"); }, "411005", "模型下载失败", "DownloadFailed { detail: \"boom\" }",
       "[model][download] failed error=boom"},
      {[] { return ModelError::corrupted("size/hash mismatch file=a"); }, "411010",
       "下载的模型文件已损坏并已删除，重试时将重新下载", "DownloadCorrupted { detail: \"size/hash mismatch file=a\" }",
       "[model][download] failed error=size/hash mismatch file=a"},
      {[] { return ModelError::model_unavailable(); }, "411006", "该模型暂不可用", "ModelUnavailable", ""},
      {[] { return ModelError::io(os(ENOSPC), "write /m/a"); }, "411007", "磁盘空间不足，请清理后重试", "DiskFull",
       "[model][service] disk_full detail=write /m/a: No space left on device"},
      {[] { return ModelError::network_unavailable("refused"); }, "411008",
       "无法连接模型服务器，请检查网络或代理后重试", "NetworkUnavailable { detail: \"refused\" }",
       "[model][download] network_unavailable error=refused"},
      {[] { return ModelError::io(os(EACCES)); }, "411009", "无法写入模型目录，请检查目录权限或更换位置",
       "DirectoryAccessDenied", "[model][service] access_denied detail=Permission denied"},
      {[] { return ModelError::io(os(EPERM)); }, "411009", "无法写入模型目录，请检查目录权限或更换位置",
       "DirectoryAccessDenied", "[model][service] access_denied detail="},
      {[] { return ModelError::io(os(EROFS)); }, "411900", "模型操作失败",
       "OperationFailed { detail: \"Read-only file system\" }", "[model][service] failed error=Read-only file system"},
      {[] { return ModelError::io(os(EDQUOT)); }, "411900", "模型操作失败", "OperationFailed { detail: \"Disk quota exceeded\" }",
       "[model][service] failed error=Disk quota exceeded"},
      {[] { return ModelError::operation("x"); }, "411900", "模型操作失败", "OperationFailed { detail: \"x\" }",
       "[model][service] failed error=x"},
      {[] { return ModelError::settings(settings::SettingsError(settings::SettingsErrorTraits::Kind::WriteFailed, "d")); },
       "412002", "设置写入失败", "Settings(WriteFailed { detail: \"d\" })", ""},
      {[] { return ModelError::settings(settings::SettingsError(settings::SettingsErrorTraits::Kind::ReadFailed, "d")); },
       "412001", "设置读取失败", "Settings(ReadFailed { detail: \"d\" })", ""},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so a warning from one error can't be counted for the next.
    test::LogCapture capture;
    const ModelError error = c.make();
    EXPECT_EQ(error.code(), c.code) << c.debug;
    EXPECT_EQ(error.message(), c.message) << c.debug;
    EXPECT_EQ(error.debug(), c.debug);
    const auto records = capture.records();
    if (c.log_line.empty()) {
      EXPECT_TRUE(records.empty()) << c.debug;
    } else {
      // Must be an ASSERT, because records[0] is read right after it. Exactly one record also
      // shows that an error isn't logged twice.
      ASSERT_EQ(records.size(), 1u) << c.debug;
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_NE(records[0].message.find(c.log_line), std::string::npos) << records[0].message;
    }
    // The interface gets the code and message only, never the cause.
    const AppError app(error);
    // Comparing the whole text fixes the order of the two members and rules out a third. The JSON
    // library writes UTF-8 text unescaped by default, so the Chinese messages can be joined in as
    // they are.
    EXPECT_EQ(app.to_json().dump(), "{\"code\":\"" + std::string(c.code) + "\",\"message\":\"" + std::string(c.message) + "\"}");
  }
}

}  // namespace
}  // namespace pmx::model
