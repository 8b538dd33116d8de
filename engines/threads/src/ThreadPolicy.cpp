#include "threads/ThreadPolicy.h"
#include "threads/WorkerWait.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
    return std::clamp(static_cast<int>(std::lround(free)), 1, most);
}

int threadCountFor(const CpuCounts &cpus, double busyCores, Workload work)
{
    return work == Workload::wholeWindows ? threadCountFor(cpus) : threadCountFor(cpus, busyCores);
}

double spinMicrosecondsFor(const CpuCounts &cpus, double busyCores, int threads)
{
    if (!(busyCores >= 0)) // also NaN
        return briefSpinMicroseconds;
    // One core besides the call's threads stays for the rest of the desktop:
    // with the call's threads and the busy cores just filling the machine,
    // the next program to wake takes a core from a spinning worker's call.
    const double needed = busyCores + std::max(threads, 1) + 1;
    return needed <= usableCores(cpus) ? longSpinMicroseconds : briefSpinMicroseconds;
}

int runnableTasksNow()
{
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    const char *slash = std::strchr(text, '/');
    if (!slash)
        return -1;
    const char *start = slash;
    while (start > text && std::isdigit(static_cast<unsigned char>(start[-1])))
        --start;
    if (start == slash)
        return -1;
    return static_cast<int>(std::clamp(std::strtol(start, nullptr, 10), 0L, 1L << 20));
}

double busyCoresNow()
{
    constexpr int reads = 4;
    int sum = 0, counted = 0;
    for (int i = 0; i < reads; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        if (const int n = runnableTasksNow(); n > 0) { // the reader itself runs
            sum += n - 1;
            ++counted;
        }
    }
    return counted > 0 ? static_cast<double>(sum) / counted : 0.0;
}

int engineThreadCountNow(Workload work)
{
    // Only the count for token steps depends on the machine's load.
    const double busy = work == Workload::tokenSteps ? busyCoresNow() : 0.0;
    return threadCountFor(thisMachine(), busy, work);
}

} // namespace threads
