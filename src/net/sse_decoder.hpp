#pragma once
// An incremental server-sent events decoder: feed it the body as it arrives,
// in pieces of any size (split inside a line, a CRLF or a character), and it
// hands over each complete event. Lines end in CR, LF or CRLF; "data" lines
// are joined with LF; comments, "retry" and unknown fields are skipped. Text
// that is not UTF-8 and events beyond a size bound are errors, so that a
// broken or hostile stream cannot grow memory without end.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pmx::net {

struct SseEvent {
  std::string type = "message";  // the "event" field, "message" when none
  std::string data;              // "data" lines joined with LF
  std::string id;                // the last event id seen on the stream
};

enum class SseError {
  InvalidUtf8,    // a line is not valid UTF-8
  EventTooLarge,  // one event (its lines so far) passed the bound
};

class SseDecoder {
 public:
  // Returning false stops decoding at once: the rest of the piece is dropped.
  using Sink = std::function<bool(const SseEvent&)>;

  explicit SseDecoder(std::size_t max_event_bytes = std::size_t{8} << 20) : max_event_bytes_(max_event_bytes) {}

  // Decodes one piece. True while the sink wants more, false once it stopped.
  std::expected<bool, SseError> feed(std::string_view bytes, const Sink& sink);

  // Whether an event has begun but not been ended by a blank line; at the end
  // of the stream it is discarded, as the standard says.
  bool in_event() const { return !line_.empty() || pending_fields_; }

 private:
  std::expected<bool, SseError> line(std::string_view text, const Sink& sink);

  std::size_t max_event_bytes_;
  std::string line_;        // the unfinished line carried over from the last piece
  std::string whole_;       // a carried line once completed
  bool skip_lf_ = false;    // the last piece ended in CR: an LF next belongs to it
  bool at_start_ = true;    // a byte order mark may open the stream
  bool pending_fields_ = false;
  bool has_data_ = false;
  std::size_t event_bytes_ = 0;
  SseEvent event_;
  std::string last_id_;
};

}  // namespace pmx::net
