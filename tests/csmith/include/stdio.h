/* The part of <stdio.h> csmith programs use, served by csmith_runtime.c into the console buffer. */
#ifndef CSMITH_GUEST_STDIO_H
#define CSMITH_GUEST_STDIO_H
int printf(const char* format, ...);
#endif
