#pragma once
// Whether a package's Depends and Pre-Depends will be met once it is
// installed, judged as dpkg judges them: against the database as dpkg sees it
// then, the package's own older entry replaced by the new one (the old
// version's Provides are gone, a relation on the package itself is on the new
// version, the new version's Provides count). Any one alternative of each
// clause will do, by a package that is installed or only has triggers
// pending (one that awaits another's triggers only beside an alternative
// that names the package itself, see depends.cpp), of an
// architecture the relation allows (an implicit one also takes "all" and
// Multi-Arch: foreign, ":any" takes Multi-Arch: allowed, ":native" is no
// alias dpkg knows), at a version the relation allows (dpkg's order, see
// debian_version.hpp), or through a package's Provides (a versioned relation
// only by a versioned Provides).
// Plain standard library: the root helper links nothing else.
#include <expected>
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

// The clauses of `relations` that nothing in `known` meets, for the package
// `depender` of architecture `depender_arch` on a machine whose native one is
// `native_arch`.
std::vector<Clause> unmet_relations(const std::vector<Clause>& relations, const std::vector<KnownPackage>& known,
                                    std::string_view depender_arch, std::string_view native_arch, std::string_view depender = {});

// The package about to be installed, as its control file names it.
struct IncomingPackage {
  KnownPackage entry;              // as the database will hold it once installed
  std::vector<Clause> relations;   // Pre-Depends, then Depends
};
// The fields `dpkg-deb --field FILE ...` is asked for.
inline constexpr const char* kIncomingFields[] = {"Package", "Version", "Architecture", "Multi-Arch", "Provides", "Pre-Depends", "Depends"};
std::expected<IncomingPackage, std::string> parse_incoming(std::string_view fields);

// `known` as dpkg sees it when it sets `incoming` up: every entry of the same
// name (its older version, in whatever state) gone, the new one installed.
std::vector<KnownPackage> after_install(std::vector<KnownPackage> known, const IncomingPackage& incoming);

// What of `incoming`'s relations will not be met, given the database
// listing in kInstalledFormat and the machine's native architecture.
std::vector<Clause> unmet_after_install(const IncomingPackage& incoming, std::string_view listing, std::string_view native_arch);

}  // namespace pmx::update
