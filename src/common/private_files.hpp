#pragma once
// The program's files at rest are its user's alone: on a machine with other
// accounts and a traversable home, transcripts, recordings, logs and models
// must not be readable by them. The program runs with the file-creation mask
// 077, so everything it (and the libraries and helper processes it starts)
// creates is 0600 or 0700; what it writes for the user elsewhere (exports,
// saved transcripts) and the programs it opens for the user get the mask the
// user started it with.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace pmx::fs {

// Call first, before any thread starts: remembers the user's mask and sets 077.
void keep_files_private();

// The mask the user started the program with (the current one when
// keep_files_private was never called, as in tests).
mode_t user_umask();

// The mode of a new file made for the user: 0666 under the user's mask.
inline mode_t user_file_mode() { return 0666 & ~user_umask(); }

// Puts the user's mask back for the scope: for starting a program the user
// works with (browser, file manager), which must not inherit ours. The mask is
// process-wide: keep the scope to the one call, on the main thread.
class UserUmask {
 public:
  UserUmask();
  ~UserUmask();
  UserUmask(const UserUmask&) = delete;
  UserUmask& operator=(const UserUmask&) = delete;

 private:
  mode_t previous_;
};

// Takes group and other permissions away: from `dir` itself, and from the
// folders and files below it when `whole_tree` (links are never followed);
// otherwise only from the files directly in it whose extension is
// `extension` (given with its dot). A missing `dir` is left alone. Answers how
// many entries changed.
std::size_t tighten(const std::filesystem::path& dir, bool whole_tree, std::string_view extension = {});

}  // namespace pmx::fs
