#pragma once
// Threading contracts the compiler checks. Under clang with -Wthread-safety a field marked
// GUARDED_BY(lock) may only be touched while `lock` is held, and a function marked
// REQUIRES(lock) only called with it held; a serial queue is a capability too, which code
// running on the queue asserts (runtime::assertOnQueue), so state that only the queue's tasks
// touch names the queue as its guard. Other compilers see nothing: every macro expands to
// nothing.

#if defined(__clang__)
#define CORVENA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVENA_THREAD_ANNOTATION(x)
#endif

// On a type: its objects are capabilities (a lock, a queue) named `x` in the diagnostics.
#define CAPABILITY(x) CORVENA_THREAD_ANNOTATION(capability(x))
// On a type: an object that holds a capability for its scope (a lock guard).
#define SCOPED_CAPABILITY CORVENA_THREAD_ANNOTATION(scoped_lockable)

// On a field: touched only while the capability is held.
#define GUARDED_BY(x) CORVENA_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is touched only while the capability is held.
#define PT_GUARDED_BY(x) CORVENA_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: callers must hold the capabilities / must not hold them.
#define REQUIRES(...) CORVENA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVENA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes, tries to take, or releases the capabilities.
#define ACQUIRE(...) CORVENA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORVENA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVENA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// On a function: it aborts unless the caller holds the capability, so the code after it may
// rely on holding it.
#define ASSERT_CAPABILITY(x) CORVENA_THREAD_ANNOTATION(assert_capability(x))

// On a function: it returns a reference to the capability `x`.
#define RETURN_CAPABILITY(x) CORVENA_THREAD_ANNOTATION(lock_returned(x))

// On a function whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS CORVENA_THREAD_ANNOTATION(no_thread_safety_analysis)
