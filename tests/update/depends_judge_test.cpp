// The dependency judge against the real dpkg on generated machines: a scratch
// database of a few packages in assorted states, architectures and
// Multi-Arch kinds, with Provides, and an older version of our package (with
// Provides of its own, sometimes left unpacked), and a next version whose
// Depends and Pre-Depends mix versioned alternatives, architecture qualifiers
// and relations on the package itself. dpkg installs the next version over
// the database; the judge must call met exactly what dpkg then leaves
// installed (where a package awaits another's triggers, the judge may
// refuse what dpkg sets up, never the other way). The seed is fixed;
// PMX_JUDGE_MACHINES and PMX_JUDGE_SEED give a longer or another run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "update/depends.hpp"
#include "update/package_rules.hpp"

namespace pmx::update {
namespace {

using namespace test;

class MachineMaker {
 public:
  explicit MachineMaker(unsigned seed) : rng_(seed) {}

  template <std::size_t N>
  const char* pick(const char* const (&choices)[N]) {
    return choices[rng_() % N];
  }
  bool chance(unsigned percent) { return rng_() % 100 < percent; }
  unsigned below(unsigned n) { return rng_() % n; }

  std::string version() {
    static constexpr const char* kVersions[] = {"0.5.1", "0.5.2", "0.5.3", "1.0", "1.0-1", "1.0~rc1", "1:0.9", "2.0"};
    return pick(kVersions);
  }

  // Up to `most` Provides, versioned or not.
  std::string provides(unsigned most) {
    static constexpr const char* kVirtual[] = {"virt", "pelmarotix-models", "liba", "tool"};
    std::string field;
    for (unsigned n = below(most + 1); n > 0; --n) {
      field += (field.empty() ? "" : ", ") + std::string(pick(kVirtual));
      if (chance(50)) field += " (= " + version() + ")";
    }
    return field;
  }

  std::string relation() {
    static constexpr const char* kNames[] = {"liba", "libb", "libc", "tool", "virt", "pelmarotix-models", "pelmarotix", "nosuch"};
    static constexpr const char* kArch[] = {"", "", "", ":any", ":native", ":amd64", ":i386", ":all"};
    static constexpr const char* kOps[] = {"", "", "<<", "<=", "=", ">=", ">>"};
    std::string r = std::string(pick(kNames)) + pick(kArch);
    if (const std::string op = pick(kOps); !op.empty()) r += " (" + op + " " + version() + ")";
    return r;
  }

  std::string clauses(unsigned most) {
    std::string field;
    for (unsigned n = below(most + 1); n > 0; --n) {
      std::string clause;
      for (unsigned alternatives = 1 + below(3); alternatives > 0; --alternatives) clause += (clause.empty() ? "" : " | ") + relation();
      field += (field.empty() ? "" : ", ") + clause;
    }
    return field;
  }

  // A status file as dpkg writes it: the older version of our package and a
  // few others.
  std::string database() {
    static constexpr const char* kStates[] = {"install ok installed", "install ok installed", "hold ok installed",
                                              "install ok unpacked",  "install ok half-configured", "deinstall ok config-files",
                                              "install ok half-installed", "install ok triggers-pending", "install ok triggers-awaited"};
    static constexpr const char* kArch[] = {"amd64", "amd64", "i386", "all"};
    static constexpr const char* kMultiArch[] = {"", "", "same", "foreign", "allowed"};
    std::vector<std::string> names = {"liba", "libb", "libc", "tool", "virt", "pelmarotix-models"};
    std::shuffle(names.begin(), names.end(), rng_);
    std::string status;
    std::string pending;  // a package whose triggers another may await
    for (unsigned n = below(6); n > 0; --n) {
      const auto name = names[n - 1];
      const std::string arch = pick(kArch);
      std::string multi_arch = pick(kMultiArch);
      if (arch == "all" && multi_arch == "same") multi_arch.clear();
      std::string state = pick(kStates);
      std::string extra;
      if (state.ends_with("triggers-pending")) {
        extra = "Triggers-Pending: pmx-trigger\n";
        pending = name;
      } else if (state.ends_with("triggers-awaited")) {
        if (pending.empty()) state = "install ok installed";
        else extra = "Triggers-Awaited: " + pending + "\n";
      } else if (state.ends_with("config-files")) {
        extra = "Config-Version: 1.0\n";
      }
      status += paragraph(name, state, arch, multi_arch, version(), provides(2), extra);
    }
    // Ours as a user's machine holds it: set up, or left unpacked by an earlier run.
    const bool left_unpacked = chance(20);
    status += paragraph("pelmarotix", left_unpacked ? (chance(50) ? "install ok unpacked" : "install ok half-configured") : "install ok installed",
                        "amd64", "", left_unpacked && chance(50) ? "0.5.2" : "0.5.1", provides(2), "");
    return status;
  }

 private:
  static std::string paragraph(const std::string& name, const std::string& state, const std::string& arch,
                               const std::string& multi_arch, const std::string& version, const std::string& provides,
                               const std::string& extra) {
    return "Package: " + name + "\nStatus: " + state + "\nArchitecture: " + arch + "\n" +
           (multi_arch.empty() ? "" : "Multi-Arch: " + multi_arch + "\n") + "Version: " + version + "\n" +
           (provides.empty() ? "" : "Provides: " + provides + "\n") + extra + "Maintainer: t <t@example.com>\nDescription: t\n\n";
  }

  std::mt19937 rng_;
};

unsigned from_env(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

std::string output_of(const std::vector<std::string>& args) {
  std::string out;
  EXPECT_TRUE(exited_ok(run_program(args.front(), {args.begin() + 1, args.end()}, {"LC_ALL=C", "PATH=/usr/bin:/bin"}, -1, &out, nullptr)))
      << args.front() << " " << args[1];
  return out;
}

// One machine: the judge's verdict on what the helper reads before anything
// is unpacked, then dpkg's own on the same database.
struct Verdicts {
  bool judged_met = false;
  bool dpkg_met = false;
  std::string unmet;  // the clauses judged unmet
};

Verdicts judge_and_install(const std::filesystem::path& dir, const std::string& status, const DebFields& fields) {
  const auto root = dir / "root";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "var/lib/dpkg/info");
  std::filesystem::create_directories(root / "var/lib/dpkg/updates");
  write_file(root / "var/lib/dpkg/arch", "amd64\ni386\n");
  write_file(root / "var/lib/dpkg/status", status);
  const auto next = make_deb(dir, fields);
  Verdicts v;
  std::vector<std::string> field_args{"/usr/bin/dpkg-deb", "--field", next.string()};
  field_args.insert(field_args.end(), std::begin(kIncomingFields), std::end(kIncomingFields));
  const auto incoming = parse_incoming(output_of(field_args));
  EXPECT_TRUE(incoming) << incoming.error();
  if (!incoming) return v;
  const auto listing =
      output_of({"/usr/bin/dpkg-query", "--root=" + root.string(), "--show", "--showformat=" + std::string(kInstalledFormat)});
  const auto unmet = unmet_after_install(*incoming, listing, "amd64");
  v.judged_met = unmet.empty();
  for (const auto& clause : unmet) v.unmet += "\n  unmet: " + clause_text(clause);
  // dpkg's verdict: the next version installed over this database is set up or not.
  sh("dpkg --root='" + root.string() + "' -i '" + next.string() + "' >/dev/null 2>&1");
  v.dpkg_met = output_of({"/usr/bin/dpkg-query", "--root=" + root.string(), "-W", "-f=${db:Status-Status} ${Version}", "pelmarotix"}) ==
               "installed 0.5.2";
  return v;
}

std::string entry(const std::string& name, const std::string& state, const std::string& more = "") {
  return "Package: " + name + "\nStatus: install ok " + state + "\nArchitecture: amd64\nVersion: 1.0\n" + more +
         "Maintainer: t <t@example.com>\nDescription: t\n\n";
}

// States a machine passes through, set by hand: what dpkg does with each is
// what the judge must say.
TEST(DependsJudge, AgreesWithTheRealDpkgOnMachinesBetweenStates) {
  ScratchDir scratch{"depends-judge-states-test"};
  const std::string ours = "Package: pelmarotix\nStatus: install ok installed\nArchitecture: amd64\nVersion: 0.5.1\n"
                           "Provides: pelmarotix-models\nMaintainer: t <t@example.com>\nDescription: t\n\n";
  const auto pending = entry("pend", "triggers-pending", "Triggers-Pending: t\n");
  const auto awaiting = pending + entry("await", "triggers-awaited", "Triggers-Awaited: pend\n") + ours;
  struct Case {
    std::string status;
    const char* depends;
    bool met;
    const char* provides = "";  // the next version's
  };
  const Case cases[] = {
      // Triggers pending still count; awaiting another's triggers does not...
      {pending + ours, "pend", true},
      {awaiting, "await", false},
      {pending + entry("await", "triggers-awaited", "Triggers-Awaited: pend\nProvides: virt\n") + ours,
       "virt | pend (>> 1.0)", false},
      // ... unless the clause also names the package itself, at a version it is not.
      {awaiting, "await | pelmarotix (>> 0.5.2)", true},
      {awaiting, "await (>> 1.0) | pelmarotix (>> 0.5.2)", false},
      {awaiting, "await | pelmarotix:i386", false},
      {awaiting, "await (<= 1.0)", true, "await (= 2.0)"},
      // Our own entry left half set up by an earlier run, with what it provided.
      {std::string(ours).replace(ours.find("installed"), 9, "half-configured"), "pelmarotix-models", false},
      {std::string(ours).replace(ours.find("0.5.1"), 5, "0.5.2").replace(ours.find("installed"), 9, "unpacked"), "pelmarotix (= 0.5.2)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Depends: ") + c.depends + "\n" + c.status);
    const auto v = judge_and_install(scratch.path(), c.status, {.version = "0.5.2", .depends = c.depends, .provides = c.provides});
    EXPECT_EQ(v.dpkg_met, c.met);
    EXPECT_EQ(v.judged_met, c.met) << v.unmet;
  }
}

TEST(DependsJudge, AgreesWithTheRealDpkgOnGeneratedMachines) {
  ScratchDir scratch{"depends-judge-test"};
  const unsigned machines = from_env("PMX_JUDGE_MACHINES", 300);
  MachineMaker make(from_env("PMX_JUDGE_SEED", 81));
  unsigned met = 0, mismatches = 0, cautious = 0;
  for (unsigned i = 0; i < machines; ++i) {
    const auto status = make.database();
    static constexpr const char* kMultiArch[] = {"", "", "foreign", "allowed", "same"};
    const DebFields fields{.version = "0.5.2",
                           .depends = make.clauses(3),
                           .pre_depends = make.chance(30) ? make.clauses(1) : "",
                           .provides = make.provides(2),
                           .multi_arch = make.pick(kMultiArch)};
    const auto v = judge_and_install(scratch.path(), status, fields);
    met += v.dpkg_met;
    // A package awaiting another's triggers: dpkg sets some of its
    // dependers up by ways the judge does not follow; refusing those is
    // the cautious side, and counted apart.
    if (!v.judged_met && v.dpkg_met && status.find("triggers-awaited") != std::string::npos) {
      ++cautious;
      continue;
    }
    if (v.judged_met != v.dpkg_met && ++mismatches <= 5) {
      ADD_FAILURE() << "machine " << i << ": dpkg " << (v.dpkg_met ? "installs" : "does not set up") << " the package; judged "
                    << (v.judged_met ? "met" : "unmet") << "\nPre-Depends: " << fields.pre_depends << "\nDepends: " << fields.depends
                    << "\nProvides: " << fields.provides << "\nMulti-Arch: " << fields.multi_arch << v.unmet << "\n"
                    << status;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << machines << " machines";
  // Both verdicts come up often enough for the comparison to mean something.
  EXPECT_GT(met, machines / 10);
  EXPECT_LT(met, machines - machines / 10);
  std::printf("%u machines: %u set up by dpkg, %u not; %u judged otherwise, %u refused beside a package awaiting triggers\n", machines,
              met, machines - met, mismatches, cautious);
}

}  // namespace
}  // namespace pmx::update
