// The Windows compile check: <dirent.h> is POSIX, and MSVC has none (see ../msvc.hpp).
#if defined(VORNIK_MSVC_PRELUDE_DONE)
#error "<dirent.h> is POSIX-only: MSVC has no such header; keep it behind #ifndef _WIN32"
#endif
#include_next <dirent.h>
