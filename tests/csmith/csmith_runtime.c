/* The library of the guest csmith programs: console output (the guest fixture's convention: the
   text collects in console_buffer/console_length; the Linux start code writes it out at exit, the
   translated program's host reads it after the park) and the few C library routines csmith's
   runtime calls. Linked with the fixture's start code, which calls guest_main. */
#include <stdarg.h>
#include <stdint.h>

#include "include/string.h"

char console_buffer[4096];
uint32_t console_length;

int main(int argc, char* argv[]);

void guest_main(int gekko)
{
    static char name[] = "program";
    static char* argv[] = {name, 0};
    (void)gekko;
    main(1, argv);
}

static void put(char c)
{
    if (console_length < sizeof console_buffer)
        console_buffer[console_length++] = c;
}

static void put_number(uint64_t value, unsigned base, int upper, int negative)
{
    char digits[24];
    int count = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[count++] = set[value % base];
        value /= base;
    } while (value != 0);
    if (negative)
        put('-');
    while (count > 0)
        put(digits[--count]);
}

/* %d %i %u %x %X %s %c %% with the l and ll length modifiers: all csmith prints. */
int printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    uint32_t start = console_length;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            put(*p);
            continue;
        }
        int longs = 0;
        while (*++p == 'l')
            ++longs;
        switch (*p) {
        case 'd':
        case 'i': {
            int64_t value = longs >= 2 ? va_arg(arguments, long long) : longs ? va_arg(arguments, long) : va_arg(arguments, int);
            put_number(value < 0 ? 0 - (uint64_t)value : (uint64_t)value, 10, 0, value < 0);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t value = longs >= 2 ? va_arg(arguments, unsigned long long)
                             : longs ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            put_number(value, *p == 'u' ? 10 : 16, *p == 'X', 0);
            break;
        }
        case 's':
            for (const char* s = va_arg(arguments, const char*); *s; ++s)
                put(*s);
            break;
        case 'c':
            put((char)va_arg(arguments, int));
            break;
        case '%':
            put('%');
            break;
        default:
            put('?');
            if (*p == 0)
                --p;
            break;
        }
    }
    va_end(arguments);
    return (int)(console_length - start);
}

void* memcpy(void* dst, const void* src, size_t n)
{
    unsigned char* d = dst;
    const unsigned char* s = src;
    while (n--)
        *d++ = *s++;
    return dst;
}

void* memset(void* dst, int value, size_t n)
{
    unsigned char* d = dst;
    while (n--)
        *d++ = (unsigned char)value;
    return dst;
}

int strcmp(const char* a, const char* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}
