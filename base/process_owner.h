// The process the library's threads run in. fork() copies the library's memory into the child
// but none of its threads: a child that waited for them, joined them or took a lock one of them
// held when the process forked would crash or hang. So the first process that uses the library
// claims it, and a child forked from it leaves the library alone.
#pragma once

// Records the calling process as the library's, once; later calls change nothing.
void ClaimProcess();
// True in a process forked from the one that claimed the library (after fork(), before any
// exec): none of the library's threads is there. Lock-free, safe in any thread of the child.
bool InForkedChild();
