/*
 * Appends a line with the process id, monotonic milliseconds and the given text to a file.
 */
#pragma once
#include <cstdio>
#include <ctime>
#include <unistd.h>
inline void traceTmp(const char* what) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  if (FILE* f = std::fopen("/tmp/looks3-trace.txt", "a")) {
    std::fprintf(f, "%d %.3f %s\n", int(getpid()), t.tv_sec * 1e3 + t.tv_nsec / 1e6, what);
    std::fclose(f);
  }
}
