#include "ThreadPriority.h"

#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr int kBackgroundNice = 10;

pid_t thisThreadId()
{
    return pid_t(::syscall(SYS_gettid));
}
} // namespace

bool moveThisThreadToBackground()
{
    // Both are per thread on Linux: sched_setscheduler and setpriority with a
    // thread id act on that thread only.
    sched_param param{};
    param.sched_priority = 0;
    const bool batch = ::sched_setscheduler(0, SCHED_BATCH, &param) == 0;
    bool niced = true;
    if (thisThreadNice() < kBackgroundNice)
        niced = ::setpriority(PRIO_PROCESS, id_t(thisThreadId()), kBackgroundNice) == 0;
    return batch && niced;
}

int thisThreadNice()
{
    errno = 0;
    return ::getpriority(PRIO_PROCESS, id_t(thisThreadId()));
}

int thisThreadPolicy()
{
    return ::sched_getscheduler(0);
}

} // namespace platform
