/* Crashes on purpose, for the tests of the allocation sweeps' crash classifier:
   each function dies in a known place. Built at test time, never shipped. */
#include <stdlib.h>
#include <string.h>

long PyLong_AsLong(void *);  /* the interpreter's, found in the process that loads this */

void crash_here(void) { *(volatile int *)0 = 1; }

size_t crash_in_libc(const char *s) { return strlen(s); }

long crash_in_interpreter(void) { return PyLong_AsLong((void *)8); }

void abort_here(void) { abort(); }
