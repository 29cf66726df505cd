/* The part of <math.h> csmith's safe arithmetic uses, as GCC built-ins (single instructions). */
#ifndef CSMITH_GUEST_MATH_H
#define CSMITH_GUEST_MATH_H
#define fabs(x) __builtin_fabs(x)
#define fabsf(x) __builtin_fabsf(x)
#endif
