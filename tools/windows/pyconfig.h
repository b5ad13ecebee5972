/* pyconfig.h for the Windows compile check (tools/windows_check.py).
 *
 * The configuration a 64-bit Windows CPython (3.9 to 3.13, built with MSVC) installs, as far as
 * Python.h and pybind11 read it: the check puts this folder before the host interpreter's own
 * include folder, so the interpreter's Include/ headers are read as a Windows build reads them.
 * Written for this project from the Windows platform's facts (LLP64, the MSVC C runtime,
 * native threads); it configures nothing that is built, only what is compiled by the check. */
#ifndef VORNIK_WINDOWS_CHECK_PYCONFIG_H
#define VORNIK_WINDOWS_CHECK_PYCONFIG_H

#if !defined(_WIN32) || !defined(_WIN64)
#error "this pyconfig.h describes 64-bit Windows: compile with x86_64-w64-mingw32-g++"
#endif

/* The platform. */
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define PLATFORM "win32"

/* Windows 8 is the oldest Windows a supported CPython runs on. */
#define Py_WINVER 0x0602
#define Py_NTDDI 0x06020000
#ifndef WINVER
#define WINVER Py_WINVER
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT Py_WINVER
#endif

/* The interpreter is a DLL (python3X.dll) that extensions import from. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* The LLP64 data model: long stays 32 bits on 64-bit Windows. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_LONG_DOUBLE 8 /* MSVC: long double is double */
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define SIZEOF_UINTPTR_T 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define ALIGNOF_MAX_ALIGN_T 8
#define LONG_BIT 32
#define WORD_BIT 32
#define PY_LONG_LONG long long
#define HAVE_LONG_LONG 1
#define HAVE_LARGEFILE_SUPPORT

/* Py_ssize_t is declared here on Windows, as __int64 on a 64-bit build. */
/* __int64 there, which is long long. */
typedef long long Py_ssize_t;
#define PY_SSIZE_T_MAX 0x7fffffffffffffffLL
#define HAVE_PY_SSIZE_T 1

/* wchar_t is UTF-16 on Windows; str keeps its own storage. */
#define HAVE_USABLE_WCHAR_T
#define HAVE_WCHAR_H 1

#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define PY_FORMAT_SIZE_T "I"
#define PY_SUPPORT_TIER 1

/* Headers and functions of the MSVC C runtime. Deliberately absent: unistd.h, sys/time.h,
 * pthread.h, poll.h, dirent.h and the rest of POSIX, which a Windows build does not have. */
#define HAVE_STDDEF_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_IO_H 1
#define HAVE_DIRECT_H 1
#define HAVE_PROCESS_H 1
#define HAVE_CONIO_H 1
#define HAVE_STDARG_PROTOTYPES
#define HAVE_PROTOTYPES
#define HAVE_DYNAMIC_LOADING
#define HAVE_CLOCK 1
#define HAVE_STRFTIME 1
#define HAVE_WCSFTIME 1
#define HAVE_WCSCOLL 1
#define HAVE_WCSXFRM 1
#define HAVE_TZNAME
#define HAVE_PUTENV
#define HAVE_GETPID 1
#define HAVE_COPYSIGN 1
#define HAVE_HYPOT 1
#define HAVE_ROUND 1
#define HAVE_ERF 1
#define HAVE_ERFC 1
#define HAVE_LGAMMA 1
#define HAVE_TGAMMA 1
#define HAVE_ACOSH 1
#define HAVE_ASINH 1
#define HAVE_ATANH 1
#define HAVE_EXPM1 1
#define HAVE_LOG1P 1
#define HAVE_LOG2 1
#define HAVE_DECL_ISINF 1
#define HAVE_DECL_ISNAN 1
#define HAVE_DECL_ISFINITE 1
#define HAVE_FTIME 1
#define HAVE_SETVBUF 1
#define HAVE_ZLIB_COPY 1
#define HAVE_SYSTEM 1
#define HAVE_UMASK 1

#endif /* VORNIK_WINDOWS_CHECK_PYCONFIG_H */
