// What a trusted comment may name, and the control fields as dpkg-deb gives them.
#include <gtest/gtest.h>

#include "update/package_rules.hpp"

namespace pmx::update {
namespace {

TEST(PackageRules, TrustedCommentMustAgreeWithTheOfferedVersion) {
  const auto offered = *Version::parse("0.5.2");
  struct Case {
    const char* comment;
    std::optional<PackageRefusal> refused;
  };
  const Case cases[] = {
      {"timestamp:1700000000\tfile:pelmarotix_0.5.2_amd64.deb\thashed", std::nullopt},
      {"pelmarotix 0.5.2", std::nullopt},
      {"version:0.5.2", std::nullopt},
      {"signed by the release key", std::nullopt},
      {"file:update.deb", std::nullopt},
      {"timestamp:1700000000\tfile:pelmarotix_0.5.1_amd64.deb", PackageRefusal::VersionMismatch},
      {"file:/out/pelmarotix_0.5.2~rc.1_amd64.deb", PackageRefusal::VersionMismatch},
      {"pelmarotix 0.4.9", PackageRefusal::VersionMismatch},
      {"version:1.0.0", PackageRefusal::VersionMismatch},
      {"file:other_0.5.2_amd64.deb", PackageRefusal::OtherPackage},
      {"file:pelmarotix_0.5.2_arm64.deb", PackageRefusal::OtherArchitecture},
  };
  for (const auto& c : cases) {
    const auto checked = check_trusted_comment(c.comment, offered);
    EXPECT_EQ(checked.has_value(), !c.refused) << c.comment;
    if (!checked && c.refused) {
      EXPECT_EQ(checked.error().why, *c.refused) << c.comment;
    }
  }
}

// The release suffix of a version is what ties a package to its Debian
// release; an empty release (a development build) takes any.
TEST(PackageRules, ReleaseOfAPackageMustBeTheProgramsOwn) {
  const auto offered = *Version::parse("0.5.2");
  struct Case {
    const char* release;
    const char* control_version;
    const char* url;
    const char* comment;
    bool control_ok;
    bool offer_ok;
  };
  const Case cases[] = {
      {"deb13", "0.5.2+deb13", "https://x/pelmarotix_0.5.2+deb13_amd64.deb", "version:0.5.2", true, true},
      {"deb13", "0.5.2+deb12", "https://x/pelmarotix_0.5.2+deb12_amd64.deb", "version:0.5.2", false, false},
      {"deb12", "0.5.2+deb13", "https://x/pelmarotix_0.5.2+deb13_amd64.deb?mirror=1", "version:0.5.2", false, false},
      {"deb13", "0.5.2", "https://x/pelmarotix_0.5.2_amd64.deb", "version:0.5.2", false, false},
      // An address that names no file: the signature's file decides; naming none at all is refused.
      {"deb13", "0.5.2+deb13", "https://x/download?id=7", "file:pelmarotix_0.5.2+deb13_amd64.deb", true, true},
      {"deb13", "0.5.2+deb13", "https://x/download?id=7", "file:pelmarotix_0.5.2+deb12_amd64.deb", true, false},
      {"deb13", "0.5.2+deb13", "https://x/download?id=7", "version:0.5.2", true, false},
      {"", "0.5.2+deb12", "https://x/download?id=7", "version:0.5.2", true, true},
  };
  for (const auto& c : cases) {
    const ControlFields fields{"pelmarotix", c.control_version, "amd64"};
    const auto control = check_control_fields(fields, "0.5.2", Version::parse("0.5.1"), c.release);
    EXPECT_EQ(control.has_value(), c.control_ok) << c.release << " " << c.control_version;
    if (!control) {
      EXPECT_EQ(control.error().why, PackageRefusal::OtherRelease) << control.error().cause;
    }
    const auto offer = check_offered_release(c.url, c.comment, c.release);
    EXPECT_EQ(offer.has_value(), c.offer_ok) << c.release << " " << c.url << " " << c.comment;
  }
  // The suffix is not part of the version the feed and the rules compare.
  EXPECT_EQ(deb_version("0.5.2+deb13"), offered);
  EXPECT_EQ(deb_release("0.5.2+deb13"), "deb13");
  EXPECT_EQ(deb_release("0.5.2"), "");
  EXPECT_FALSE(check_control_fields({"pelmarotix", "0.5.2+deb13", "amd64"}, "0.5.2", Version::parse("0.5.2"), "deb13"))
      << "the same release for another Debian release is not newer";
  const auto comment = check_trusted_comment("file:pelmarotix_0.5.2+deb12_amd64.deb", offered, "deb13");
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().why, PackageRefusal::OtherRelease);
  EXPECT_TRUE(check_trusted_comment("file:pelmarotix_0.5.2+deb12_amd64.deb", offered));
}

TEST(PackageRules, ReadsControlFieldsAndDebianVersions) {
  auto fields = parse_control_fields("Package: pelmarotix\nVersion: 1.0.0~rc.1\nArchitecture: amd64\n");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->package, "pelmarotix");
  EXPECT_EQ(deb_version(fields->version), Version::parse("1.0.0-rc.1"));
  EXPECT_FALSE(parse_control_fields("Package: pelmarotix\nVersion: 0.5.2\n"));
  EXPECT_FALSE(deb_version("1:0.5.2-1"));
}

}  // namespace
}  // namespace pmx::update
