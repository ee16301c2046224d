// Built without unwind tables (like generated code): only its frame pointer leads
// the stack walk on to its callers.

// A real invalid write; the undefined-behaviour checker must not stop it first.
__attribute__((no_sanitize("undefined"), noinline)) void write_without_unwind_tables() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 2;
}
