#pragma once
// How the process's allocator treats freed memory, set once at start-up.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pmx::command {

// A large read (the whole history list: one row object and a few strings per
// record, then the answer's text) runs on whichever worker thread takes it,
// and glibc gives each thread an arena of its own. By default that arena
// keeps what the read freed, for good: the small strings go to fast bins,
// which never merge into the arena's top, and its top is only given back
// past a trimming threshold that glibc raises to twice the largest block
// freed so far (a start-up buffer of 30 MiB is enough). Every worker that
// ever read the list then held one list's worth. With this, large blocks are
// mapped on their own, small ones merge when freed, and an arena gives back
// its top past 1 MiB. Call before the first thread starts.
void keep_large_blocks_out_of_arenas();

// What a command frees in the middle of its thread's arena stays with that
// arena: glibc gives back only an arena's top, and only past the threshold
// above. Commands go to whichever worker is free, each with an arena of its
// own, so a day of small commands left every arena holding free pages
// between the few blocks still in use, a little more each hour. After a
// command, at most once per `every`, the free pages of all arenas go back
// to the system.
class FreedMemoryReturn {
 public:
  static constexpr std::chrono::milliseconds kEvery{5000};
  explicit FreedMemoryReturn(std::chrono::milliseconds every = kEvery) : every_(every) {}

  void after_command();

 private:
  std::chrono::milliseconds every_;
  std::atomic<std::int64_t> next_{0};  // steady clock, nanoseconds
};

}  // namespace pmx::command
