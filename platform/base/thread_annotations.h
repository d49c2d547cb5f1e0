// Clang's thread-safety annotations (-Wthread-safety): which mutex guards a field and which
// functions need it held. They expand to nothing under other compilers.
#pragma once

#if defined(__clang__)
// The macros below all expand through this one, so only its two forms differ between compilers.
#define VH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VH_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VH_THREAD_ANNOTATION(capability(x))
// For RAII classes such as MutexLock: the constructor's ACQUIRE lasts until the destructor's
// RELEASE.
#define SCOPED_CAPABILITY VH_THREAD_ANNOTATION(scoped_lockable)
// Reading the field needs x held at least shared; writing needs it held exclusively.
#define GUARDED_BY(x) VH_THREAD_ANNOTATION(guarded_by(x))
// Covers what the pointer points to, not the pointer itself.
#define PT_GUARDED_BY(x) VH_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VH_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VH_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VH_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VH_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VH_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VH_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in Mutex::try_lock's
// TRY_ACQUIRE(true).
#define TRY_ACQUIRE(...) VH_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not already hold these, which catches self-deadlock on a non-recursive mutex.
#define EXCLUDES(...) VH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VH_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VH_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VH_THREAD_ANNOTATION(no_thread_safety_analysis)
