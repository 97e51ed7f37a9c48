#pragma once
// Signed packages and fake tools for the updater's tests.
#include <filesystem>
#include <string>

#include "support/scratch_dir.hpp"

namespace pmx::update::test {

using pmx::test::ScratchDir;

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false);
std::string base64(const std::string& bytes);
// Runs a command line through the shell; true on exit status 0.
bool sh(const std::string& command);

// A minisign key pair made by the minisign program; `pub` is the Base64 text
// of the public key file, as the configuration carries it.
struct KeyPair {
  std::filesystem::path secret;
  std::string pub;
};
KeyPair make_key(const std::filesystem::path& dir, const std::string& name);
// The Base64 text of the signature file of `file` (legacy: the "Ed" form),
// with `comment` as its trusted comment.
std::string sign(const KeyPair& key, const std::filesystem::path& file, bool legacy = false,
                 const std::string& comment = "pelmarotix 0.5.2");
// A minimal Debian package built by dpkg-deb; `postinst` adds a maintainer script.
struct DebFields {
  std::string package = "pelmarotix";
  std::string version = "0.5.2";
  std::string architecture = "amd64";
  std::string postinst;
  std::string depends;  // the Depends and Pre-Depends fields, when not empty
  std::string pre_depends;
  std::string provides;
  std::string multi_arch;
  // The whole control file in place of the fields above (built without
  // dpkg-deb's checks, as a maker's tools could; the file name gets "-control").
  std::string control;
};
std::filesystem::path make_deb(const std::filesystem::path& dir, const DebFields& fields = {});

}  // namespace pmx::update::test
