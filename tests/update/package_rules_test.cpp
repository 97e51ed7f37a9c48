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
