#include "threads/ThreadPolicy.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace threads {

int threadCountFor(const CpuCounts &cpus)
{
    const int physical = std::clamp(cpus.physical, 1, std::max(1, cpus.logical));
    return std::clamp(physical / 2, 1, 4);
}

namespace {

bool readInt(const std::string &path, int &value)
{
    std::ifstream in(path);
    return static_cast<bool>(in >> value);
}

} // namespace

CpuCounts machineCpuCounts()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::set<std::pair<int, int>> cores; // (package, core)
    int logical = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set))
                continue;
            ++logical;
            const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
            int package = 0, core = 0;
            if (readInt(topology + "physical_package_id", package) && readInt(topology + "core_id", core))
                cores.emplace(package, core);
            else
                cores.emplace(-1, cpu);
        }
    }
    if (logical == 0) {
        logical = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        return {logical, logical};
    }
    return {logical, static_cast<int>(cores.size())};
}

int engineThreadCount()
{
    static const int count = threadCountFor(machineCpuCounts());
    return count;
}

} // namespace threads
