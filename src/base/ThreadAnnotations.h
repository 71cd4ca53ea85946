// Clang thread-safety attributes; empty under other compilers. A clang++
// build with -Wthread-safety checks that every guarded member is only touched
// with its mutex held.
#pragma once

#if defined(__clang__)
#define KX_TSA(x) __attribute__((x))
#else
#define KX_TSA(x)
#endif

#define CAPABILITY(x) KX_TSA(capability(x))
#define SCOPED_CAPABILITY KX_TSA(scoped_lockable)
#define GUARDED_BY(x) KX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KX_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KX_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KX_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KX_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KX_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KX_TSA(no_thread_safety_analysis)
