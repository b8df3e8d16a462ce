#pragma once

// A process that a fault ends (a segmentation fault, a bus error, an illegal
// instruction, an arithmetic fault, a trap) says so in one line before it
// ends as it would have: "<program>: CRITICAL: ended by signal 11 (SIGSEGV)
// on thread <name>". A library that ends the program on its own failure
// (GLib when its own allocation fails, whose report of it may itself find no
// memory and recurse until the thread's stack runs out) then still leaves a
// line. The line is written from a stack of its own, which each thread gets
// through guard_thread_stack: a thread whose stack overflowed has none left.

namespace orvanta {

// Installs the line for the fatal signals; the dispositions found before
// (the default, or a sanitizer's report) follow it. Guards the calling
// thread's stack. `program` must outlive the process.
void say_fatal_signals(const char* program);

// Gives the calling thread a signal stack of its own for the line, once, and
// frees it when the thread ends. Does nothing before say_fatal_signals, on a
// thread that has one already (a sanitizer's), or when no memory is left for
// it.
void guard_thread_stack();

}  // namespace orvanta
