/* A failed assertion traps: the translated program then stops at the trap, the Linux one dies. */
#ifndef CSMITH_GUEST_ASSERT_H
#define CSMITH_GUEST_ASSERT_H
#define assert(condition) ((condition) ? (void)0 : __builtin_trap())
#endif
