// A library preloaded into a test's peer process (LD_PRELOAD) that sets the process's wall clock
// apart from the host's by KAVU_TEST_CLOCK_SHIFT_MS milliseconds (negative: behind), as a host
// whose time source is wrong would have it. The monotonic clocks are left as they are: the
// system's clock cannot be set in a test, and a host's wall clock is what peers disagree on.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace
{

using ClockGettime = int (*)(clockid_t, timespec*);

std::int64_t shiftNanos()
{
    static const std::int64_t shift = [] {
        const char* text = std::getenv("KAVU_TEST_CLOCK_SHIFT_MS");
        return text ? std::strtoll(text, nullptr, 10) * 1000000 : 0;
    }();
    return shift;
}

ClockGettime realClockGettime()
{
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

bool isWallClock(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

void shift(timespec& time)
{
    std::int64_t nanos =
        static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec + shiftNanos();
    time.tv_sec = static_cast<time_t>(nanos / 1000000000);
    time.tv_nsec = static_cast<long>(nanos % 1000000000);
    if (time.tv_nsec < 0) {
        time.tv_nsec += 1000000000;
        --time.tv_sec;
    }
}

} // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* time) __THROW
{
    const int result = realClockGettime()(clock, time);
    if (result == 0 && isWallClock(clock)) { // time is declared non-null
        shift(*time);
    }
    return result;
}

int gettimeofday(struct timeval* __restrict tv, void* __restrict) __THROW
{
    timespec now{};
    const int result = clock_gettime(CLOCK_REALTIME, &now);
    if (result == 0) { // tv is declared non-null
        tv->tv_sec = now.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    }
    return result;
}

time_t time(time_t* out) __THROW
{
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    if (out) {
        *out = now.tv_sec;
    }
    return now.tv_sec;
}

} // extern "C"
