/*
 * Decides what follows when the page's web process ends, and writes the page shown once reloading
 * is given up. PageEnds::ended turns each end into a decision: reload after a growing wait, or
 * show the ended page. RouteMemory keeps the last acceptable route from the page's address. The
 * ended page is plain HTML in the user's language whose two forms lead to fixed paths, and
 * ended_page_action turns those paths back into actions.
 */
#include "shell/page_recovery.hpp"

#include <algorithm>
#include <array>

#include "shell/notification_body.hpp"

namespace pmx::shell {
namespace {

// In bytes. A longer route is refused whole, not cut.
constexpr std::size_t kMaxRoute = 512;

// The characters an interface route is made of (its path and query); a
// fragment that holds anything else was not written by the interface.
bool route_character(char c) {
  // The ranges are spelled out so that the locale plays no part. Bytes outside ASCII are refused,
  // but their percent-encoded form passes because '%' is in the list below.
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("/-._~%?=&:+,").find(c) != std::string_view::npos;
}

// Fills each "{name}" in `text`. The search goes on after the inserted value, so a value that
// itself holds "{name}", such as a directory called "{dir}", is not expanded again and cannot keep
// the loop running.
std::string replaced(std::string_view text, std::string_view name, std::string_view value) {
  std::string out(text);
  const std::string key = "{" + std::string(name) + "}";
  for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
    out.replace(at, key.size(), value);
  return out;
}

// Entries are filled by position, so a new text needs the same place in every language. English
// stays first because ended_page_texts falls back to the front entry. Placeholders must keep their
// names: one that is misspelt would be shown to the user as it stands.
constexpr std::array<EndedPageTexts, 5> kTexts{{
    {"en", "The window stopped working",
     "The page in this window ended {ends} times within a minute ({reason}), so {app} stopped loading it again. "
     "Nothing was lost: tasks, recordings and downloads go on in the background.",
     "the display engine crashed", "it used more memory than it may", "it was ended by the program", "Try again",
     "If something goes wrong, export the logs and send them to the author. Logs include file names, but not "
     "transcripts or account passwords.",
     "Export logs", "The logs are kept in {dir}", "Logs exported to {path}", "The logs could not be exported: {error}",
     "Pelmarotix"},
    {"zh-Hans", "窗口页面已停止",
     "此窗口中的页面在一分钟内结束了 {ends} 次（{reason}），{app}已不再重新加载它。没有丢失任何内容：任务、录音和下载仍在后台继续。",
     "显示引擎崩溃", "内存用量超出限制", "被程序结束", "重试",
     "遇到问题时，可以导出日志发给作者。日志包含文件名，不含转写内容和账号密码。", "导出日志", "日志保存在 {dir}",
     "日志已导出到 {path}", "无法导出日志：{error}", "沛墨声"},
    {"zh-Hant", "視窗頁面已停止",
     "此視窗中的頁面在一分鐘內結束了 {ends} 次（{reason}），{app}已不再重新載入它。沒有遺失任何內容：任務、錄音和下載仍在背景繼續。",
     "顯示引擎當機", "記憶體用量超出限制", "被程式結束", "重試",
     "遇到問題時，可以匯出日誌傳給作者。日誌包含檔案名稱，不含轉寫內容和帳號密碼。", "匯出日誌", "日誌儲存在 {dir}",
     "日誌已匯出到 {path}", "無法匯出日誌：{error}", "沛墨聲"},
    {"ja", "ウィンドウのページが停止しました",
     "このウィンドウのページが 1 分間に {ends} 回終了したため（{reason}）、{app} は再読み込みをやめました。"
     "失われたものはありません。タスク、録音、ダウンロードはバックグラウンドで続いています。",
     "表示エンジンがクラッシュしました", "メモリの上限を超えました", "プログラムによって終了されました", "再試行",
     "問題が起きたときは、ログを書き出して作者に送ってください。ログにはファイル名が含まれますが、文字起こしの内容やアカウントのパスワードは含まれません。",
     "ログを書き出す", "ログの保存場所：{dir}", "ログを {path} に書き出しました", "ログを書き出せませんでした：{error}",
     "Pelmarotix"},
    {"ko", "창의 페이지가 멈췄습니다",
     "이 창의 페이지가 1분 안에 {ends}번 종료되어({reason}) {app}이(가) 다시 불러오기를 멈췄습니다. "
     "잃어버린 것은 없습니다. 작업, 녹음, 다운로드는 백그라운드에서 계속됩니다.",
     "표시 엔진이 충돌했습니다", "메모리 한도를 넘었습니다", "프로그램이 종료했습니다", "다시 시도",
     "문제가 생기면 로그를 내보내 개발자에게 보내 주세요. 로그에는 파일 이름이 포함되지만 변환 내용이나 계정 비밀번호는 포함되지 않습니다.",
     "로그 내보내기", "로그 위치: {dir}", "로그를 {path}(으)로 내보냈습니다", "로그를 내보내지 못했습니다: {error}",
     "Pelmarotix"},
}};

}  // namespace

std::string_view page_end_name(PageEnd reason) {
  switch (reason) {
    case PageEnd::Crashed: return "crashed";
    case PageEnd::ExceededMemoryLimit: return "exceeded_memory_limit";
    case PageEnd::TerminatedByApi: return "terminated_by_api";
  }
  return "crashed";
}

PageEnds::Decision PageEnds::ended(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= kSpan) ends_.pop_front();
  // Added before the limit is tested below, so the end being handled counts towards it.
  ends_.push_back(now);
  // A page that stood for the span ends a run; so does one never loaded by us.
  if (!loaded_at_ || now - *loaded_at_ >= kSpan) run_ = 0;
  ++run_;
  Decision decision;
  decision.step = run_;
  decision.wait = kFirstWait;
  // The first end of a run waits kFirstWait, the second twice that, the third four times. Stopping
  // at kLongestWait also keeps a long run from overflowing the doubling; the last step may
  // overshoot, so the result is capped afterwards. With 1 s and 5 s the waits would be 1, 2, 4, 5,
  // 5.
  for (int i = 1; i < run_ && decision.wait < kLongestWait; ++i) decision.wait *= 2;
  decision.wait = std::min(decision.wait, kLongestWait);
  // `ended_page_begins` is set only by the end that reaches the limit. Later ends find
  // `ended_page_` already set and go on choosing the ended page, even when older ends have dropped
  // out of the span.
  if (!ended_page_ && recent() >= kLimit) ended_page_ = decision.ended_page_begins = true;
  decision.next = ended_page_ ? Next::ShowEndedPage : Next::Reload;
  return decision;
}

std::optional<std::string> reported_route(std::string_view page_uri) {
  const auto hash = page_uri.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view route = page_uri.substr(hash + 1);
  // "#/tasks?id=3" gives "/tasks?id=3". A route must start with exactly one slash, since "//name"
  // would be read as a host when resolved as an address.
  if (route.empty() || route.front() != '/' || route.size() > kMaxRoute || route.starts_with("//")) return std::nullopt;
  if (!std::all_of(route.begin(), route.end(), route_character)) return std::nullopt;
  return std::string(route);
}

void RouteMemory::address_changed(std::string_view page_uri) {
  // An address without an acceptable route leaves the remembered one in place.
  if (auto route = reported_route(page_uri)) route_ = std::move(*route);
}

EndedPageAction ended_page_action(std::string_view path) {
  // The path is compared whole, so a query left on it gives None.
  if (path == kRetryPath) return EndedPageAction::Retry;
  if (path == kExportLogsPath) return EndedPageAction::ExportLogs;
  return EndedPageAction::None;
}

const EndedPageTexts& ended_page_texts(std::string_view locale) {
  for (const auto& texts : kTexts)
    if (texts.lang == locale) return texts;
  // Only exact tags match: "en-US" or "zh-CN" ends up here, with English.
  return kTexts.front();
}

std::string ended_page_html(const EndedPageState& state, std::string_view locale) {
  const EndedPageTexts& t = ended_page_texts(locale);
  const std::string_view reason = state.reason == PageEnd::ExceededMemoryLimit ? t.reason_memory
                                  : state.reason == PageEnd::TerminatedByApi   ? t.reason_api
                                                                               : t.reason_crashed;
  // Values go in as plain text and the finished sentence is escaped once, when it is written into
  // the HTML. Escaping them here as well would show "&amp;" to the user.
  std::string message = replaced(t.message, "ends", std::to_string(state.ends));
  message = replaced(message, "reason", reason);
  message = replaced(message, "app", t.app_name);
  const std::string kept = replaced(t.logs_kept, "dir", state.log_dir);

  std::string html;
  html += "<!doctype html>\n<html lang=\"" + markup_escaped(t.lang) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>" + markup_escaped(t.title) + "</title>\n";
  // The window is transparent: the page paints its own ground, in the
  // desktop's light or dark scheme, with the system's fonts.
  html += R"(<style>
:root { color-scheme: light dark; }
html, body { margin: 0; height: 100%; }
body { background: rgb(240 242 244); color: rgb(17 24 39); font: 15px/1.5 system-ui, sans-serif;
       display: flex; align-items: center; justify-content: center; }
main { max-width: 560px; margin: 24px; padding: 32px; background: rgb(255 255 255); border-radius: 12px;
       border: 1px solid rgb(209 213 219); }
h1 { font-size: 20px; margin: 0 0 12px; }
p { margin: 0 0 16px; }
.note { color: rgb(75 85 99); font-size: 13px; word-break: break-all; }
form { display: inline; margin: 0 8px 0 0; }
button { font: inherit; min-height: 40px; padding: 0 16px; border-radius: 8px; cursor: pointer;
         border: 1px solid rgb(209 213 219); background: rgb(255 255 255); color: inherit; }
button.primary { background: rgb(37 99 235); border-color: rgb(37 99 235); color: #fff; }
button:focus-visible { outline: 3px solid rgb(37 99 235); outline-offset: 2px; }
@media (prefers-color-scheme: dark) {
  body { background: rgb(21 23 25); color: rgb(243 244 246); }
  main { background: rgb(28 31 34); border-color: rgb(55 65 81); }
  .note { color: rgb(156 163 175); }
  button { background: rgb(37 41 46); border-color: rgb(75 85 99); }
}
</style>
</head>
<body>
<main aria-labelledby="ended-title">
)";
  html += "<h1 id=\"ended-title\">" + markup_escaped(t.title) + "</h1>\n";
  html += "<p id=\"ended-message\">" + markup_escaped(message) + "</p>\n";
  html += "<p>" + markup_escaped(t.logs_hint) + "</p>\n";
  html += "<p class=\"note\" id=\"ended-logs\">" + markup_escaped(kept) + "</p>\n";
  if (!state.export_note.empty())
    html += "<p class=\"note\" id=\"ended-export\" role=\"status\">" + markup_escaped(state.export_note) + "</p>\n";
  // Plain GET forms let the buttons work without any script. The policy this page is served with
  // has to allow them; the form-action 'none' of NavigationPolicy::page_policy would block both.
  html += "<div>\n<form method=\"get\" action=\"" + std::string(kRetryPath) + "\"><button type=\"submit\" class=\"primary\" id=\"ended-retry\" autofocus>" +
          markup_escaped(t.retry) + "</button></form>\n";
  html += "<form method=\"get\" action=\"" + std::string(kExportLogsPath) + "\"><button type=\"submit\" id=\"ended-export-logs\">" +
          markup_escaped(t.export_logs) + "</button></form>\n</div>\n";
  html += "</main>\n</body>\n</html>\n";
  return html;
}

// The result is not escaped, because ended_page_html does that. A failure with "disk full" gives
// "The logs could not be exported: disk full" in English.
std::string export_note(std::string_view locale, bool ok, std::string_view path_or_error) {
  const EndedPageTexts& t = ended_page_texts(locale);
  return ok ? replaced(t.exported, "path", path_or_error) : replaced(t.export_failed, "error", path_or_error);
}

}  // namespace pmx::shell
