#pragma once

// Clang's thread-safety attributes: which mutex guards a member, which
// functions take, give back, need or must not hold it. scripts/thread-safety.sh
// checks them with clang; under other compilers they expand to nothing.

#if defined(__clang__)
#define QUORVIN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUORVIN_THREAD_ATTRIBUTE(x)
#endif

// A class whose objects are locks.
#define QUORVIN_CAPABILITY(name) QUORVIN_THREAD_ATTRIBUTE(capability(name))
// A class whose objects hold a lock from construction to destruction.
#define QUORVIN_SCOPED_CAPABILITY QUORVIN_THREAD_ATTRIBUTE(scoped_lockable)
// A member read and written only with the given lock held.
#define QUORVIN_GUARDED_BY(x) QUORVIN_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer member whose pointee is read and written only with the lock held.
#define QUORVIN_PT_GUARDED_BY(x) QUORVIN_THREAD_ATTRIBUTE(pt_guarded_by(x))
// A function called with the locks held, which it leaves held.
#define QUORVIN_REQUIRES(...) QUORVIN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function that takes the locks (none named: the object itself).
#define QUORVIN_ACQUIRE(...) QUORVIN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// A function that takes the locks when it returns the given value.
#define QUORVIN_TRY_ACQUIRE(...) QUORVIN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// A function that gives the locks back.
#define QUORVIN_RELEASE(...) QUORVIN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// A function called without the locks, since it takes them itself.
#define QUORVIN_EXCLUDES(...) QUORVIN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that returns only when the lock is held by the caller.
#define QUORVIN_ASSERT_CAPABILITY(x) QUORVIN_THREAD_ATTRIBUTE(assert_capability(x))
// A function returning a reference to the given lock.
#define QUORVIN_RETURN_CAPABILITY(x) QUORVIN_THREAD_ATTRIBUTE(lock_returned(x))
// A function the analysis does not check; each use says why in one line.
#define QUORVIN_NO_THREAD_SAFETY_ANALYSIS QUORVIN_THREAD_ATTRIBUTE(no_thread_safety_analysis)
