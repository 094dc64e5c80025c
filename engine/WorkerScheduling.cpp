#include "engine/WorkerScheduling.h"

#include <pthread.h>
#include <sched.h>

namespace QM::WorkerScheduling
{
bool callerIsRealtime() noexcept
{
    const int policy = sched_getscheduler (0);
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

bool follow (bool realtimeCaller) noexcept
{
    sched_param param {};
    if (realtimeCaller)
    {
        param.sched_priority = sched_get_priority_min (SCHED_FIFO);
        if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0)
            return true;
    }
    param.sched_priority = 0;
    pthread_setschedparam (pthread_self(), SCHED_OTHER, &param);
    return ! realtimeCaller;
}
}
