// The playback server on its own, for end-to-end tests that play its files in
// the real window: registers every file given, prints "url <n> <address>" for
// each (n from 0, in argument order), then one line per request,
// "request <n> <Range header or ->", and serves until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "task/source_server.hpp"

int main(int argc, char** argv) {
  std::mutex output;
  std::map<std::string, int, std::less<>> index_of;  // "/{token}" → file number
  pmx::task::SourceServer server([&](std::string_view path, std::optional<std::string_view> range) {
    std::lock_guard lock(output);
    const auto found = index_of.find(path);
    std::printf("request %d %s\n", found == index_of.end() ? -1 : found->second,
                range ? std::string(*range).c_str() : "-");
    std::fflush(stdout);
  });
  for (int i = 1; i < argc; ++i) {
    const auto url = server.register_playback(argv[i]);
    if (!url) {
      std::fprintf(stderr, "cannot serve %s: %s\n", argv[i], url.error().message().c_str());
      return 1;
    }
    std::lock_guard lock(output);
    index_of.emplace(url->substr(url->rfind('/')), i - 1);
    std::printf("url %d %s\n", i - 1, url->c_str());
    std::fflush(stdout);
  }
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  server.stop();
  return 0;
}
