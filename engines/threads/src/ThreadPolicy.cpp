#include "threads/ThreadPolicy.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace threads {

namespace {

// The cores the engines may count on: at least one, and no more than the CPUs.
int usableCores(const CpuCounts &cpus)
{
    return std::clamp(cpus.physical, 1, std::max(1, cpus.logical));
}

} // namespace

int threadCountFor(const CpuCounts &cpus)
{
    return std::clamp(usableCores(cpus) / 2, 1, 4);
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

namespace {

// This machine's counts, read once.
const CpuCounts &thisMachine()
{
    static const CpuCounts cpus = machineCpuCounts();
    return cpus;
}

} // namespace

int engineThreadCount()
{
    return threadCountFor(thisMachine());
}

int threadCountFor(const CpuCounts &cpus, double busyCores)
{
    const int most = threadCountFor(cpus);
    if (!(busyCores > 0)) // also NaN
        return most;
    const double free = std::max(0.0, usableCores(cpus) - busyCores);
    const int half = static_cast<int>(std::floor((free + 1) / 2));
    return std::clamp(half, 1, most);
}

namespace {

// The machine's runnable tasks, or -1.
int runnableTasks()
{
    std::ifstream in("/proc/stat");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "procs_running")
            return in >> value ? static_cast<int>(std::clamp(value, 0L, 1L << 20)) : -1;
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

} // namespace

double busyCoresNow()
{
    constexpr int reads = 5;
    int sum = 0, counted = 0;
    for (int i = 0; i < reads; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (const int n = runnableTasks(); n > 0) { // the reader itself runs
            sum += n - 1;
            ++counted;
        }
    }
    return counted > 0 ? static_cast<double>(sum) / counted : 0.0;
}

int engineThreadCountNow()
{
    return threadCountFor(thisMachine(), busyCoresNow());
}

} // namespace threads
