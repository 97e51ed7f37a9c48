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
#include <functional>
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

// Tightening takes group and other permissions away from what the program
// made, for files left open by an older version. Each entry is opened
// without following a link (O_NOFOLLOW, each folder below through its
// parent's descriptor) and changed through that descriptor, never by name;
// files through a path descriptor, whose closing leaves the locks the
// process holds on them (the database's) in place. Only folders and regular
// files of the program's own user change. Each answers how many entries
// changed; a missing folder is left alone.

// `dir` itself and every folder and file below it.
std::size_t tighten_tree(const std::filesystem::path& dir);
// `dir` itself only.
std::size_t tighten_folder(const std::filesystem::path& dir);
// The regular files directly in `dir` whose names `ours` accepts; the folder
// itself (perhaps one the user shares) stays as it is.
std::size_t tighten_files(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& ours);

}  // namespace pmx::fs
