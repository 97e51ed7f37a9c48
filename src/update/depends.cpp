#include "update/depends.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "update/debian_version.hpp"

namespace pmx::update {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto end = s.find(separator, at);
    parts.push_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::expected<Relation, std::string> parse_relation(std::string_view text) {
  text = trim(text);
  Relation r;
  const auto paren = text.find('(');
  auto head = trim(text.substr(0, paren));
  if (head.empty() || head.find_first_of(" \t") != std::string_view::npos)
    return std::unexpected("no package name in \"" + std::string(text) + "\"");
  if (const auto colon = head.find(':'); colon != std::string_view::npos) {
    r.arch = head.substr(colon + 1);
    head = head.substr(0, colon);
    if (r.arch.empty()) return std::unexpected("an empty architecture in \"" + std::string(text) + "\"");
  }
  r.name = head;
  if (paren == std::string_view::npos) return r;
  const auto close = text.find(')', paren);
  if (close == std::string_view::npos || !trim(text.substr(close + 1)).empty())
    return std::unexpected("an unclosed version in \"" + std::string(text) + "\"");
  auto inner = trim(text.substr(paren + 1, close - paren - 1));
  const auto op_end = inner.find_first_not_of("<>=");
  r.op = inner.substr(0, op_end);
  r.version = trim(inner.substr(op_end == std::string_view::npos ? inner.size() : op_end));
  // The obsolete one-character forms mean what dpkg still takes them for.
  if (r.op == "<") r.op = "<=";
  if (r.op == ">") r.op = ">=";
  if ((r.op != "<<" && r.op != "<=" && r.op != "=" && r.op != ">=" && r.op != ">>") || r.version.empty())
    return std::unexpected("a bad version relation in \"" + std::string(text) + "\"");
  return r;
}

// A state dpkg takes as installed for a dependency of a package it configures.
bool counts_as_installed(const KnownPackage& p) { return p.status == "installed" || p.status == "triggers-pending"; }
// One that awaits another's triggers counts only in a clause that also names
// the package being configured, by its name or its own Provides (at an
// architecture it allows, a version it does not have): dpkg then defers the
// clause and at last takes it as met, where otherwise it gives up and leaves
// the depender unpacked. dpkg is not consistent in this state beyond that;
// taking such a clause as unmet at worst refuses an update dpkg would have
// set up, never half-installs one.
bool awaits_triggers(const KnownPackage& p) { return p.status == "triggers-awaited"; }

// The architecture `wanted` by a relation (after an implicit one became the
// depender's) against a package of `arch`: "all" is the native one. dpkg
// takes ":native" as the name of an architecture no package is built for.
bool arch_allows(const Relation& relation, const KnownPackage& p, std::string_view depender_arch, std::string_view native) {
  if (relation.arch.empty() && p.multi_arch == "foreign") return true;
  if (relation.arch == "any" && p.multi_arch == "allowed") return true;
  std::string_view wanted = relation.arch.empty() ? depender_arch : std::string_view(relation.arch);
  if (wanted == "all") wanted = native;
  const std::string_view have = p.arch == "all" || p.arch.empty() ? native : std::string_view(p.arch);
  return wanted == have;
}

// "`version` `op` `wanted`" in dpkg's order; a version that is none meets nothing.
bool version_allows(std::string_view version, std::string_view op, std::string_view wanted) {
  const auto order = compare_debian_versions(version, wanted);
  if (!order) return false;
  if (op == "<<") return *order < 0;
  if (op == "<=") return *order <= 0;
  if (op == "=") return *order == 0;
  if (op == ">=") return *order >= 0;
  if (op == ">>") return *order > 0;
  return false;
}

std::vector<Relation> flatten(std::vector<Clause> clauses) {
  std::vector<Relation> all;
  for (auto& clause : clauses)
    for (auto& r : clause) all.push_back(std::move(r));
  return all;
}

}  // namespace

std::string Relation::text() const {
  std::string t = name;
  if (!arch.empty()) t += ":" + arch;
  if (!op.empty()) t += " (" + op + " " + version + ")";
  return t;
}

std::string clause_text(const Clause& clause) {
  std::string t;
  for (const auto& r : clause) t += (t.empty() ? "" : " | ") + r.text();
  return t;
}

std::expected<std::vector<Clause>, std::string> parse_relations(std::string_view field) {
  std::vector<Clause> clauses;
  if (trim(field).empty()) return clauses;
  for (const auto part : split(field, ',')) {
    if (trim(part).empty()) continue;  // dpkg allows a trailing comma
    Clause clause;
    for (const auto alternative : split(part, '|')) {
      auto r = parse_relation(alternative);
      if (!r) return std::unexpected(r.error());
      clause.push_back(std::move(*r));
    }
    clauses.push_back(std::move(clause));
  }
  return clauses;
}

std::vector<KnownPackage> parse_known_packages(std::string_view text) {
  std::vector<KnownPackage> known;
  for (const auto line : split(text, '\n')) {
    const auto f = split(line, '\t');
    if (f.size() < 6) continue;
    KnownPackage p{std::string(trim(f[0])), std::string(trim(f[1])), std::string(trim(f[2])), {}, std::string(trim(f[4])), {}};
    // "install ok installed": the last word is the package's state.
    const auto status = trim(f[3]);
    p.status = status.substr(status.find_last_of(' ') == std::string_view::npos ? 0 : status.find_last_of(' ') + 1);
    if (auto provides = parse_relations(f[5])) p.provides = flatten(std::move(*provides));
    if (!p.name.empty()) known.push_back(std::move(p));
  }
  return known;
}

std::string control_field(std::string_view paragraph, std::string_view name) {
  std::string value;
  bool inside = false;
  for (const auto line : split(paragraph, '\n')) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (inside) value.append(" ").append(trim(line));
      continue;
    }
    const auto colon = line.find(':');
    inside = colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), name);
    if (inside) value = trim(line.substr(colon + 1));
  }
  return value;
}

std::vector<Clause> unmet_relations(const std::vector<Clause>& relations, const std::vector<KnownPackage>& known,
                                    std::string_view depender_arch, std::string_view native_arch, std::string_view depender) {
  // What answers to each name, by its own or through a Provides (then with
  // that Provides): a database holds thousands of packages.
  std::unordered_map<std::string_view, std::vector<std::pair<const KnownPackage*, const Relation*>>> by_name;
  for (const auto& p : known) {
    if (!counts_as_installed(p) && !awaits_triggers(p)) continue;
    by_name[p.name].emplace_back(&p, nullptr);
    for (const auto& provided : p.provides) by_name[provided.name].emplace_back(&p, &provided);
  }
  enum class Found { None, Awaiting, Met };
  const auto found_for = [&](const Relation& r) {
    Found best = Found::None;
    const auto found = by_name.find(r.name);
    if (found == by_name.end()) return best;
    for (const auto& [p, provided] : found->second) {
      if (!arch_allows(r, *p, depender_arch, native_arch)) continue;
      // Only a versioned Provides meets a versioned relation.
      const bool version_ok = r.op.empty() || (!provided && version_allows(p->version, r.op, r.version)) ||
                              (provided && provided->op == "=" && version_allows(provided->version, r.op, r.version));
      if (!version_ok) continue;
      if (counts_as_installed(*p)) return Found::Met;
      best = Found::Awaiting;
    }
    return best;
  };
  const auto names_depender = [&](const Relation& r) {
    const auto found = by_name.find(r.name);
    if (found == by_name.end()) return false;
    for (const auto& entry : found->second)
      if (entry.first->name == depender && arch_allows(r, *entry.first, depender_arch, native_arch)) return true;
    return false;
  };
  const auto met = [&](const Clause& clause) {
    bool awaiting = false;
    for (const auto& r : clause) {
      const auto f = found_for(r);
      if (f == Found::Met) return true;
      awaiting = awaiting || f == Found::Awaiting;
    }
    return awaiting && std::any_of(clause.begin(), clause.end(), names_depender);
  };
  std::vector<Clause> unmet;
  for (const auto& clause : relations)
    if (!met(clause)) unmet.push_back(clause);
  return unmet;
}

std::expected<IncomingPackage, std::string> parse_incoming(std::string_view fields) {
  IncomingPackage in;
  auto& e = in.entry;
  e.name = control_field(fields, "Package");
  e.version = control_field(fields, "Version");
  e.arch = control_field(fields, "Architecture");
  e.multi_arch = control_field(fields, "Multi-Arch");
  e.status = "installed";
  if (e.name.empty() || e.version.empty() || e.arch.empty())
    return std::unexpected(std::string("the package's control file lacks Package, Version or Architecture"));
  for (const char* name : {"Provides", "Pre-Depends", "Depends"}) {
    auto clauses = parse_relations(control_field(fields, name));
    if (!clauses) return std::unexpected("the package's " + std::string(name) + " cannot be read: " + clauses.error());
    if (name == std::string_view("Provides")) e.provides = flatten(std::move(*clauses));
    else in.relations.insert(in.relations.end(), clauses->begin(), clauses->end());
  }
  return in;
}

std::vector<KnownPackage> after_install(std::vector<KnownPackage> known, const IncomingPackage& incoming) {
  std::erase_if(known, [&](const KnownPackage& p) { return p.name == incoming.entry.name; });
  known.push_back(incoming.entry);
  return known;
}

std::vector<Clause> unmet_after_install(const IncomingPackage& incoming, std::string_view listing, std::string_view native_arch) {
  return unmet_relations(incoming.relations, after_install(parse_known_packages(listing), incoming), incoming.entry.arch, native_arch,
                         incoming.entry.name);
}

}  // namespace pmx::update
