/* The part of <string.h> csmith programs (and GCC's block moves) use, from csmith_runtime.c. */
#ifndef CSMITH_GUEST_STRING_H
#define CSMITH_GUEST_STRING_H
typedef __SIZE_TYPE__ size_t;
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
int strcmp(const char* a, const char* b);
size_t strlen(const char* s);
#endif
