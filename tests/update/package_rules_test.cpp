// What a trusted comment may name, and the control fields as dpkg-deb gives them.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "update/debian_version.hpp"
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

// dpkg-deb answers several fields as "Name: value" lines, where a value
// that spans lines goes on in lines that begin with a blank. Each field must
// come out exactly as dpkg-deb gives that field alone, so a continuation line
// that reads like a field (" Version: 0.5.2+deb12") stays part of the field
// above it.
TEST(PackageRules, ReadsControlFieldsAsDpkgDebGivesThem) {
  test::ScratchDir scratch{"control-fields-test"};
  struct Case {
    std::string control;
    const char* version;  // what the package's version is to dpkg; nullptr: dpkg-deb refuses the package
  };
  const Case cases[] = {
      {"Package: pelmarotix\nVersion: 0.5.1+deb12\nArchitecture: amd64\n Version: 0.5.2+deb12\n", "0.5.1+deb12"},
      {"Package: pelmarotix\nVersion: 0.5.1+deb12\nArchitecture: amd64\n\tVersion: 0.5.2+deb12\n", "0.5.1+deb12"},
      {"Package: pelmarotix\n Version: 0.5.2+deb12\nVersion: 0.5.1+deb12\nArchitecture: amd64\n", nullptr},
      {"Package: pelmarotix\nVersion: 0.5.1+deb12\n +deb13\nArchitecture: amd64\n", nullptr},
      {"Package: pelmarotix\nDescription: test\n Version: 0.5.2+deb12\nVersion: 0.5.1+deb12\nArchitecture: amd64\n",
       "0.5.1+deb12"},
      {"package: pelmarotix\nversion: 0.5.2+deb12\nARCHITECTURE: amd64\n", "0.5.2+deb12"},
      {"Package: pelmarotix\nVersion:0.5.2+deb12\nArchitecture:\tamd64\n", "0.5.2+deb12"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    const auto dir = scratch.path() / std::to_string(n++);
    std::filesystem::create_directories(dir);
    const bool described = c.control.find("Description:") != std::string::npos;
    const auto deb = test::make_deb(
        dir, {.control = c.control + "Maintainer: Test <t@example.com>\n" + (described ? "" : "Description: test\n")});
    const auto fields = read_control_fields("/usr/bin/dpkg-deb", deb);
    if (!c.version) {
      EXPECT_FALSE(fields);
      continue;
    }
    ASSERT_TRUE(fields) << fields.error();
    auto alone = [&](const char* name) {
      std::string out;
      EXPECT_TRUE(exited_ok(run_program("/usr/bin/dpkg-deb", {"--field", deb.string(), name}, {"LC_ALL=C"}, -1, &out, nullptr)));
      if (out.ends_with('\n')) out.pop_back();
      return out;
    };
    EXPECT_EQ(fields->package, alone("Package"));
    EXPECT_EQ(fields->version, alone("Version"));
    EXPECT_EQ(fields->architecture, alone("Architecture"));
    EXPECT_EQ(fields->version, c.version);
  }

  // What dpkg-deb never answers is no control file.
  for (const char* text : {" Version: 0.5.2\nPackage: pelmarotix\nVersion: 0.5.1\nArchitecture: amd64\n",
                           "Package: pelmarotix\nVersion: 0.5.1\nVersion: 0.5.2\nArchitecture: amd64\n",
                           "Package: pelmarotix\nversion: 0.5.1\nVERSION: 0.5.2\nArchitecture: amd64\n",
                           "Package: pelmarotix\nVersion 0.5.2\nArchitecture: amd64\n",
                           "Package: pelmarotix\nVersion: 0.5.1\nArchitecture: amd64\n\n Version: 0.5.2\n"}) {
    EXPECT_FALSE(parse_control_fields(text)) << text;
  }
  const auto crlf = parse_control_fields("Package: pelmarotix\r\nVersion: 0.5.2\r\nArchitecture: amd64\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->architecture, "amd64");

  // Such a package is for no architecture of ours, whatever its continuation says.
  const auto spoofed = parse_control_fields("Package: pelmarotix\nVersion: 0.5.1+deb12\nArchitecture: amd64\n Version: 0.5.2+deb12\n");
  ASSERT_TRUE(spoofed);
  const auto checked = check_control_fields(*spoofed, "0.5.2", Version::parse("0.5.1"), "deb12");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().why, PackageRefusal::OtherArchitecture);
}

// Our order of Debian versions is dpkg's own: each pair is checked against
// `dpkg --compare-versions` both ways.
TEST(DebianVersions, OrderAsDpkgOrdersThem) {
  const std::pair<const char*, const char*> pairs[] = {
      {"0.5.2", "0.5.10"},         {"0.5.2", "0.5.2"},           {"1.0.0~rc.1", "1.0.0"},    {"1.0~", "1.0~~"},
      {"1.0", "1.0-0"},            {"1.0-1", "1.0-1.1"},         {"1:0.1", "9.9"},           {"0:1.0", "1.0"},
      {"0.5.2+deb13", "0.5.2"},    {"0.5.2+deb12", "0.5.2+deb13"}, {"0.5.2~rc.1+deb13", "0.5.2+deb13"},
      {"1.0a", "1.0+"},            {"1.0a", "1.0"},              {"01.2", "1.2"},            {"1.2.3-a~b", "1.2.3-a"},
      {"2.0-1+b1", "2.0-1"},       {"0.5.10+deb12", "0.5.9+deb13"}, {"1.0.0~rc.2", "1.0.0~rc.10"},
  };
  const auto dpkg_says = [](const char* a, const char* op, const char* b) {
    return sh(std::string("dpkg --compare-versions '") + a + "' " + op + " '" + b + "'");
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    const auto ab = compare_debian_versions(a, b), ba = compare_debian_versions(b, a);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab < 0, dpkg_says(a, "lt", b));
    EXPECT_EQ(*ab == 0, dpkg_says(a, "eq", b));
    EXPECT_EQ(*ab > 0, dpkg_says(a, "gt", b));
    EXPECT_EQ(*ba < 0, *ab > 0);
  }
  for (const char* bad : {"", "abc", "x1.0", "a:1.0", "1.0:"}) EXPECT_FALSE(compare_debian_versions(bad, "1.0")) << bad;
}

}  // namespace
}  // namespace pmx::update
