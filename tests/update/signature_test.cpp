// Signatures made by the minisign program, checked by ours; and the package check.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "update/minisign.hpp"
#include "update/package_check.hpp"

namespace pmx::update {
namespace {

using namespace test;

// Each test gets its own scratch directory, key pair and package. The key and the package path are
// built from `scratch`, so it has to stay declared before them: members are initialised in that
// order.
class Signatures : public ::testing::Test {
 protected:
  ScratchDir scratch{"update-test"};
  KeyPair key = make_key(scratch.path(), "release");
  std::filesystem::path package = scratch.path() / "package.bin";

  void SetUp() override {
    std::string body(300000, 'x');
    body += "tail";
    write_file(package, body);
  }

  // Goes through key, signature and file in that order and returns the first error, so a test can
  // tell from the text which stage refused. A bad key hides whatever is wrong with the signature.
  std::expected<void, std::string> check(const std::string& pub, const std::string& sig) {
    auto k = parse_public_key(pub);
    if (!k) return std::unexpected(k.error());
    auto s = parse_signature(sig);
    if (!s) return std::unexpected(s.error());
    return verify_file(*k, *s, package);
  }
};

TEST_F(Signatures, AcceptBothFormsOfTheMinisignProgram) {
  for (bool legacy : {false, true}) {
    const auto sig = sign(key, package, legacy);
    EXPECT_EQ(parse_signature(sig)->prehashed, !legacy);
    auto ok = check(key.pub, sig);
    // gtest evaluates the streamed message only on failure, so `error()` is not read from a good
    // result.
    EXPECT_TRUE(ok) << (legacy ? "Ed: " : "ED: ") << ok.error();
    // The file's own text works as well as its Base64 text.
    EXPECT_TRUE(check(key.pub, read_file(package.string() + ".minisig")));
    const auto bytes = read_file(package);
    auto in_memory = verify(*parse_public_key(key.pub), *parse_signature(sig),
                            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(in_memory);
  }
}

TEST_F(Signatures, RefuseEveryChange) {
  const auto sig = sign(key, package);
  const auto sig_text = read_file(package.string() + ".minisig");

  // A flipped byte in the package.
  auto bytes = read_file(package);
  // Flipping the lowest bit twice gives the old byte back ('x' to 'y' to 'x'). The check after the
  // second flip proves that the one bit caused the refusal and that the cases below start from a
  // valid pair.
  bytes[1000] ^= 1;
  write_file(package, bytes);
  EXPECT_FALSE(check(key.pub, sig));
  bytes[1000] ^= 1;
  write_file(package, bytes);
  ASSERT_TRUE(check(key.pub, sig));

  // A changed trusted comment.
  auto forged = sig_text;
  // Both texts are 16 characters, so nothing else in the signature file moves. The package is
  // untouched; only the signed comment differs.
  forged.replace(forged.find("pelmarotix 0.5.2"), 16, "pelmarotix 9.9.9");
  auto refused = check(key.pub, base64(forged));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("trusted comment"), std::string::npos);

  // Another key.
  const auto other = make_key(scratch.path(), "other");
  auto wrong = check(other.pub, sig);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("another key"), std::string::npos);

  // Text that is not Base64, or not a signature.
  EXPECT_FALSE(check(key.pub, "not*base64"));
  // Valid Base64 around a text that has only two lines, so decoding succeeds and the parser has to
  // refuse.
  EXPECT_FALSE(check(key.pub, base64("untrusted comment: x\nAAAA\n")));
  EXPECT_FALSE(check("%%%", sig));
}

TEST(PackageCheck, AcceptsADebianPackageOnly) {
  ScratchDir scratch{"update-test"};
  const auto deb = make_deb(scratch.path());
  EXPECT_TRUE(check_deb_file(deb));
  const auto zip = scratch.path() / "a.zip";
  ASSERT_TRUE(sh("cd '" + scratch.path().string() + "' && printf hi > f && python3 -c \"import zipfile; zipfile.ZipFile('a.zip','w').write('f')\""));
  for (const auto& bad : {zip, scratch.path() / "missing"}) {
    auto refused = check_deb_file(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "update is not a valid deb package");
  }
  auto head = read_file(deb);
  EXPECT_TRUE(looks_like_deb(head));
  auto wrong_version = head;
  // The first "2.0\n" is the content of the archive's format version member. Its length stays the
  // same, so the sizes in the archive headers still fit and the version alone decides.
  wrong_version.replace(wrong_version.find("2.0\n"), 4, "3.0\n");
  EXPECT_FALSE(looks_like_deb(wrong_version));
  EXPECT_FALSE(looks_like_deb("!<arch>\n"));
}

}  // namespace
}  // namespace pmx::update
