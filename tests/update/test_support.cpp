/*
 * Makes the real inputs the update tests work on, by running minisign and dpkg-deb through the
 * shell and reading back the files they leave. Keys and signatures are returned as Base64 of the
 * whole file, while the files themselves stay in the caller's directory. A tool that fails throws,
 * so a test does not go on with a missing key, signature or package.
 */
#include "test_support.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "update/minisign.hpp"

namespace pmx::update::test {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text, bool executable) {
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode changes or a script is run.
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended into the neighbouring bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left: "hi" is 0x6869, padded to 0x686900, whose first three groups 26, 6 and 36
    // give "aGk" and then one "=".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

KeyPair make_key(const std::filesystem::path& dir, const std::string& name) {
  KeyPair key;
  key.secret = dir / (name + ".key");
  const auto pub = dir / (name + ".pub");
  // `-W` makes a key without a password, so neither this call nor a later `sign` stops to ask for
  // one.
  if (!sh("minisign -G -W -p '" + pub.string() + "' -s '" + key.secret.string() + "' >/dev/null 2>&1"))
    throw std::runtime_error("minisign -G failed");
  key.pub = base64(read_file(pub));
  return key;
}

std::string sign(const KeyPair& key, const std::filesystem::path& file, bool legacy, const std::string& comment) {
  const auto sig = file.string() + ".minisig";
  // A test may sign the same file twice; with the old signature gone, what is read below comes
  // from this run.
  std::filesystem::remove(sig);
  if (!sh(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + key.secret.string() + "' -m '" + file.string() +
          "' -t '" + comment + "' >/dev/null 2>&1"))
    throw std::runtime_error("minisign -S failed");
  return base64(read_file(sig));
}

// A given `control` replaces the generated text entirely; the other fields then still shape the
// file name, and `postinst` is still added.
std::filesystem::path make_deb(const std::filesystem::path& dir, const DebFields& fields) {
  const auto name = fields.package + "_" + fields.version + "_" + fields.architecture;
  const auto root = dir / ("pkg-" + name);
  std::filesystem::create_directories(root / "DEBIAN");
  const auto control = !fields.control.empty()
                           ? fields.control
                           : "Package: " + fields.package + "\nVersion: " + fields.version + "\nArchitecture: " +
                                 fields.architecture + "\nMaintainer: Test <t@example.com>\n" +
                                 (fields.pre_depends.empty() ? "" : "Pre-Depends: " + fields.pre_depends + "\n") +
                                 (fields.depends.empty() ? "" : "Depends: " + fields.depends + "\n") +
                                 (fields.provides.empty() ? "" : "Provides: " + fields.provides + "\n") +
                                 (fields.multi_arch.empty() ? "" : "Multi-Arch: " + fields.multi_arch + "\n") + "Description: test\n";
  write_file(root / "DEBIAN/control", control);
  if (!fields.postinst.empty()) write_file(root / "DEBIAN/postinst", "#!/bin/sh\n" + fields.postinst + "\n", true);
  // The suffixes keep variants apart: package a, version 1, architecture all with a postinst
  // becomes a_1_all-postinst.deb.
  const auto deb = dir / (name + (fields.postinst.empty() ? "" : "-postinst") + (fields.control.empty() ? "" : "-control") + ".deb");
  // A control text supplied by the test may be one dpkg-deb would reject, so its checks are turned
  // off for that case.
  const std::string checks = fields.control.empty() ? "" : "--nocheck ";
  if (!sh("dpkg-deb --root-owner-group -Zgzip " + checks + "--build '" + root.string() + "' '" + deb.string() + "' >/dev/null 2>&1"))
    throw std::runtime_error("dpkg-deb failed");
  // The tree's name has no suffix, so a postinst left here would end up in the next package built
  // from the same name, version and architecture.
  std::filesystem::remove_all(root);
  return deb;
}

}  // namespace pmx::update::test
