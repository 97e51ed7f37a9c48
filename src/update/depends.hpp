#pragma once
// Whether a package's Depends and Pre-Depends are met by the packages the
// database names, judged as dpkg judges them when it configures: any one
// alternative of each clause, by a package of a state that counts as
// installed, of an architecture the relation allows (an implicit one also
// takes "all" and Multi-Arch: foreign, ":any" takes Multi-Arch: allowed), at
// a version the relation allows, or through a package's Provides (a
// versioned relation only by a versioned Provides). The version comparison
// itself is dpkg's own (`dpkg --compare-versions`), given by the caller.
// Plain standard library: the root helper links nothing else.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::update {

struct Relation {
  std::string name;
  std::string arch;  // empty: implicit; "any", "native" or an architecture name
  std::string op;    // empty: any version; else "<<", "<=", "=", ">=", ">>"
  std::string version;
  std::string text() const;
};
using Clause = std::vector<Relation>;  // alternatives, any one of which will do

// "a (>= 1) | b:any, c" as clauses; an empty field has none.
std::expected<std::vector<Clause>, std::string> parse_relations(std::string_view field);
std::string clause_text(const Clause& clause);

// One package of the database, as `dpkg-query --show` with kInstalledFormat writes it.
struct KnownPackage {
  std::string name;
  std::string arch;
  std::string multi_arch;  // "same", "foreign", "allowed" or empty
  std::string status;      // the third word of Status: "installed", "unpacked", ...
  std::string version;
  std::vector<Relation> provides;
};
inline constexpr std::string_view kInstalledFormat = "${Package}\\t${Architecture}\\t${Multi-Arch}\\t${Status}\\t${Version}\\t${Provides}\\n";
std::vector<KnownPackage> parse_known_packages(std::string_view text);

// Named fields of one control paragraph (`dpkg-deb --field FILE A B`), a
// continuation line joined to the field above; names compared regardless of case.
std::string control_field(std::string_view paragraph, std::string_view name);

// dpkg's answer to "`version` `op` `wanted`".
using VersionTest = std::function<bool(const std::string& version, const std::string& op, const std::string& wanted)>;

// The clauses of `relations` that nothing in `known` meets, for a package of
// architecture `depender_arch` on a machine whose native one is `native_arch`.
std::vector<Clause> unmet_relations(const std::vector<Clause>& relations, const std::vector<KnownPackage>& known,
                                    std::string_view depender_arch, std::string_view native_arch, const VersionTest& test);

}  // namespace pmx::update
