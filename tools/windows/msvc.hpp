// Read before every source by the Windows compile check (tools/windows_check.py).
//
// mingw-w64 with posix threads carries winpthreads, <unistd.h>, <sys/time.h> and <dirent.h>,
// none of which MSVC has: code that leans on them compiles here and fails at a studio. The C++
// library headers that use them are read first, here; after that, including one of those
// headers (the wrappers in posix/) or naming one of their functions is an error, in our code
// and in every header read after this one.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#define VORNIK_MSVC_PRELUDE_DONE 1

// winpthreads announces POSIX threads; MSVC does not, and Python's headers choose their thread
// types by it (pythread.h), so they must not see it either.
#undef _POSIX_THREADS
#undef _POSIX_READER_WRITER_LOCKS
#undef _POSIX_SPIN_LOCKS
#undef _POSIX_BARRIERS
#undef _POSIX_TIMEOUTS
#undef _POSIX_CLOCK_SELECTION
#undef _POSIX_SEMAPHORES

#pragma GCC poison pthread_create pthread_exit pthread_join pthread_detach pthread_self pthread_kill
#pragma GCC poison pthread_once pthread_key_create pthread_getspecific pthread_setspecific
#pragma GCC poison pthread_mutex_lock pthread_mutex_unlock pthread_cond_wait pthread_cond_signal
#pragma GCC poison usleep nanosleep clock_gettime clock_nanosleep gettimeofday ftruncate fork sysconf
