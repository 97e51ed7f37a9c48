/*
 * Names engine kinds for messages and works out how many threads a recognition session should use.
 * The thread count starts from the physical cores listed in sysfs, is lowered to the CPUs the
 * calling thread may run on, and is capped at four.
 */
#include "transcribe_core/asr_engine.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>

namespace pmx::transcribe_core {

std::string AsrEngineType::debug() const {
  switch (kind_) {
    case Kind::ParaformerChinese: return "ParaformerChinese";
    case Kind::ParaformerEnglish: return "ParaformerEnglish";
    case Kind::ParaformerContextual: return "ParaformerContextual";
    case Kind::SenseVoice: return "SenseVoice";
    case Kind::Unsupported: return "Unsupported";
    // The {:?} format puts the name in quotes and escapes special characters.
    case Kind::Custom: return fmt::format("Custom({:?})", name_);
  }
  return "Unsupported";
}

namespace {

// None when the file cannot be opened or does not begin with a number.
std::optional<long> read_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

// Hyper-threads of one core share the same package and core pair, so the set counts them once: 8
// logical CPUs on 4 cores give 4.
std::optional<std::size_t> physical_core_count(const std::filesystem::path& sys_cpu) {
  std::error_code ec;
  std::set<std::pair<long, long>> cores;
  for (std::filesystem::directory_iterator it(sys_cpu, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Accepts "cpu0" or "cpu12" and skips neighbours such as "cpufreq" and "cpuidle".
    if (name.size() <= 3 || !name.starts_with("cpu") ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    const auto topology = it->path() / "topology";
    const auto core = read_number(topology / "core_id");
    if (!core) continue;
    // Without a package id the core still counts, as part of package 0.
    const auto package = read_number(topology / "physical_package_id").value_or(0);
    cores.emplace(package, *core);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

std::size_t paraformer_intra_threads(const std::function<std::optional<std::size_t>()>& physical_cores) {
  const auto cores = physical_cores();
  if (!cores || *cores == 0) return 4;
  return std::min<std::size_t>(*cores, 4);
}

std::size_t paraformer_intra_threads() {
  return paraformer_intra_threads([]() -> std::optional<std::size_t> {
    const auto cores = physical_core_count();
    // A program held to a few of the machine's cores (taskset, a container's
    // CPU set) gets no more threads than it has cores: threads that take
    // turns on one core cost a recognition 25 % on two cores of eight.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // If the mask cannot be read, the physical count stands alone.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
    const auto usable = static_cast<std::size_t>(CPU_COUNT(&allowed));
    if (!cores || usable == 0) return cores;
    // Eight physical cores with a mask of two CPUs give 2.
    return std::min(*cores, usable);
  });
}

}  // namespace pmx::transcribe_core
