/* A compute-heavy guest program for the speed benchmark: integer and floating-point kernels of the
   kinds games spend their time in (a table-driven CRC, sorting, hashing strings, a small bytecode
   interpreter, 64-bit arithmetic, a double matrix product, single-precision particles with fused
   multiply-adds, a Mandelbrot set), each reduced to a checksum line. The output is deterministic, so
   the translated program, the IR interpreter and qemu-ppc must print the same lines.

   ROUNDS scales the run (about a second under qemu-ppc by default). Console output follows the
   guest fixture's convention: console_buffer/console_length, written out by the Linux start code
   and read by the translated program's host after the park. */
#include <stdint.h>

#ifndef ROUNDS
#define ROUNDS 16
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int64_t s64;

char console_buffer[4096];
u32 console_length;

static void put(char c)
{
    if (console_length < sizeof console_buffer)
        console_buffer[console_length++] = c;
}

static void put_text(const char* text)
{
    while (*text)
        put(*text++);
}

static void put_hex(u64 value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        put("0123456789abcdef"[(value >> shift) & 15]);
}

static void report(const char* name, u32 value)
{
    put_text(name);
    put(' ');
    put_hex(value, 8);
    put('\n');
}

static void report64(const char* name, u64 value)
{
    put_text(name);
    put(' ');
    put_hex(value, 16);
    put('\n');
}

static u32 bits_of_double(double value)
{
    union { double d; u64 u; } pun = { value };
    return (u32)(pun.u >> 32) ^ (u32)pun.u;
}

static u32 bits_of_float(float value)
{
    union { float f; u32 u; } pun = { value };
    return pun.u;
}

/* xorshift32: the one source of pseudo-random input. The first writable object: aligned to a page,
   so no data the program writes shares a page with its code (qemu-ppc discards the translations of a
   page on every write to it, which would slow its side of the benchmark for nothing). */
static u32 rng_state __attribute__((aligned(4096))) = 0x12345678u;

static u32 next_random(void)
{
    u32 x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_state = x;
    return x;
}

/* --- CRC-32 (reflected, table-driven) over a pseudo-random buffer --- */

#define BUFFER_SIZE 32768
static u8 buffer[BUFFER_SIZE];
static u32 crc_table[256];

static void crc_init(void)
{
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

static u32 crc32(const u8* data, u32 length, u32 crc)
{
    crc = ~crc;
    for (u32 i = 0; i < length; ++i)
        crc = crc_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

static u32 crc_kernel(int rounds)
{
    u32 crc = 0;
    for (int r = 0; r < rounds; ++r) {
        for (u32 i = 0; i < BUFFER_SIZE; i += 4) {
            u32 v = next_random();
            buffer[i] = (u8)v;
            buffer[i + 1] = (u8)(v >> 8);
            buffer[i + 2] = (u8)(v >> 16);
            buffer[i + 3] = (u8)(v >> 24);
        }
        crc = crc32(buffer, BUFFER_SIZE, crc);
    }
    return crc;
}

/* --- sorting: heap sort and an insertion-sorted quicksort of the same keys --- */

#define SORT_COUNT 6000
static int keys[SORT_COUNT];
static int copy[SORT_COUNT];

static void sift_down(int* a, int start, int end)
{
    int root = start;
    while (2 * root + 1 <= end) {
        int child = 2 * root + 1;
        if (child + 1 <= end && a[child] < a[child + 1])
            ++child;
        if (a[root] >= a[child])
            return;
        int t = a[root];
        a[root] = a[child];
        a[child] = t;
        root = child;
    }
}

static void heap_sort(int* a, int n)
{
    for (int start = (n - 2) / 2; start >= 0; --start)
        sift_down(a, start, n - 1);
    for (int end = n - 1; end > 0; --end) {
        int t = a[end];
        a[end] = a[0];
        a[0] = t;
        sift_down(a, 0, end - 1);
    }
}

static void quick_sort(int* a, int lo, int hi)
{
    while (hi - lo > 12) {
        int pivot = a[lo + (hi - lo) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (a[i] < pivot)
                ++i;
            while (a[j] > pivot)
                --j;
            if (i <= j) {
                int t = a[i];
                a[i] = a[j];
                a[j] = t;
                ++i;
                --j;
            }
        }
        /* Recurse into the smaller half, loop on the larger: the stack stays shallow. */
        if (j - lo < hi - i) {
            quick_sort(a, lo, j);
            lo = i;
        } else {
            quick_sort(a, i, hi);
            hi = j;
        }
    }
    for (int i = lo + 1; i <= hi; ++i) {
        int v = a[i];
        int k = i - 1;
        while (k >= lo && a[k] > v) {
            a[k + 1] = a[k];
            --k;
        }
        a[k + 1] = v;
    }
}

static u32 sort_kernel(int rounds)
{
    u32 sum = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < SORT_COUNT; ++i) {
            keys[i] = (int)(next_random() % 100000u) - 50000;
            copy[i] = keys[i];
        }
        heap_sort(keys, SORT_COUNT);
        quick_sort(copy, 0, SORT_COUNT - 1);
        for (int i = 0; i < SORT_COUNT; ++i) {
            sum = sum * 31u + (u32)keys[i];
            if (keys[i] != copy[i])
                sum ^= 0x80000000u; /* the two sorts disagree */
        }
    }
    return sum;
}

/* --- strings: words built from syllables, counted in an open-addressing hash table --- */

#define TABLE_SIZE 2048
static char words[TABLE_SIZE][16];
static u32 counts[TABLE_SIZE];

static u32 fnv1a(const char* s)
{
    u32 h = 2166136261u;
    while (*s)
        h = (h ^ (u8)*s++) * 16777619u;
    return h;
}

static int text_equal(const char* a, const char* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static void text_copy(char* to, const char* from)
{
    while ((*to++ = *from++) != 0) {
    }
}

static u32 string_kernel(int rounds)
{
    static const char* const syllables[] = { "ka", "vre", "l", "do", "ra", "zin", "mu", "te" };
    for (int i = 0; i < TABLE_SIZE; ++i) {
        words[i][0] = 0;
        counts[i] = 0;
    }
    u32 distinct = 0;
    for (int r = 0; r < rounds * 3000; ++r) {
        char word[16];
        int length = 0;
        u32 v = next_random();
        int parts = 1 + (int)(v & 1) + (int)((v >> 1) & 1); /* at most 584 distinct words */
        for (int p = 0; p < parts; ++p) {
            const char* s = syllables[(v >> (2 + 3 * p)) & 7];
            while (*s)
                word[length++] = *s++;
        }
        word[length] = 0;
        u32 slot = fnv1a(word) & (TABLE_SIZE - 1);
        while (words[slot][0] != 0 && !text_equal(words[slot], word))
            slot = (slot + 1) & (TABLE_SIZE - 1);
        if (words[slot][0] == 0) {
            text_copy(words[slot], word);
            ++distinct;
        }
        ++counts[slot];
    }
    u32 sum = distinct;
    for (int i = 0; i < TABLE_SIZE; ++i)
        if (words[i][0] != 0)
            sum = sum * 33u + counts[i] * fnv1a(words[i]);
    return sum;
}

/* --- a small stack machine: the switch dispatch of script interpreters --- */

enum { OP_PUSH, OP_ADD, OP_SUB, OP_MUL, OP_XOR, OP_DUP, OP_SWAP, OP_SHR, OP_JNZ, OP_DEC, OP_DROP, OP_HALT };

static const u16 program[] = {
    OP_PUSH, 1,     /* accumulator */
    OP_PUSH, 4000,  /* counter */
    /* loop (4): [acc counter] -> [(acc * 5 ^ acc >> 3) - 7, counter - 1] while counter != 0 */
    OP_SWAP, OP_DUP, OP_PUSH, 5, OP_MUL, OP_SWAP, OP_PUSH, 3, OP_SHR, OP_XOR, OP_PUSH, 7, OP_SUB,
    OP_SWAP, OP_DEC, OP_DUP, OP_JNZ, 4,
    OP_DROP, OP_HALT,
};

static u32 run_machine(u32 seed)
{
    u32 stack[16];
    int sp = 0;
    u32 pc = 0;
    for (;;) {
        switch (program[pc++]) {
        case OP_PUSH: stack[sp++] = program[pc++] + (seed & 1); break;
        case OP_ADD: --sp; stack[sp - 1] += stack[sp]; break;
        case OP_SUB: --sp; stack[sp - 1] -= stack[sp]; break;
        case OP_MUL: --sp; stack[sp - 1] *= stack[sp]; break;
        case OP_XOR: --sp; stack[sp - 1] ^= stack[sp]; break;
        case OP_DUP: stack[sp] = stack[sp - 1]; ++sp; break;
        case OP_SWAP: { u32 t = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = t; break; }
        case OP_SHR: --sp; stack[sp - 1] >>= stack[sp] & 31; break;
        case OP_JNZ: { u32 target = program[pc++]; if (stack[--sp] != 0) pc = target; break; }
        case OP_DEC: stack[sp - 1] -= 1; break;
        case OP_DROP: --sp; break;
        default: return sp > 0 ? stack[sp - 1] ^ seed : seed;
        }
    }
}

static u32 machine_kernel(int rounds)
{
    u32 sum = 0;
    for (int r = 0; r < rounds * 3; ++r)
        sum = sum * 7u + run_machine(next_random());
    return sum;
}

/* --- 64-bit integers: multiply, divide (libgcc), shifts --- */

static u64 wide_kernel(int rounds)
{
    u64 acc = 0x0123456789ABCDEFull;
    for (int r = 0; r < rounds * 6000; ++r) {
        u64 a = ((u64)next_random() << 32) | next_random();
        u64 b = (next_random() | 1u);
        acc += a / b + (a % b) * 3;
        acc ^= acc << 7;
        acc ^= acc >> 9;
        acc += (u64)((s64)acc >> 13) * 0x9E3779B97F4A7C15ull;
    }
    return acc;
}

/* --- doubles: a matrix product --- */

#define MATRIX 40
static double ma[MATRIX][MATRIX], mb[MATRIX][MATRIX], mc[MATRIX][MATRIX];

static u32 matrix_kernel(int rounds)
{
    for (int i = 0; i < MATRIX; ++i)
        for (int j = 0; j < MATRIX; ++j) {
            ma[i][j] = (double)((int)(next_random() % 2001u) - 1000) / 64.0;
            mb[i][j] = (double)((int)(next_random() % 2001u) - 1000) / 128.0;
        }
    u32 sum = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < MATRIX; ++i)
            for (int j = 0; j < MATRIX; ++j) {
                double s = 0.0;
                for (int k = 0; k < MATRIX; ++k)
                    s += ma[i][k] * mb[k][j];
                mc[i][j] = s;
            }
        /* Feed the result back, scaled, so every round depends on the last. */
        for (int i = 0; i < MATRIX; ++i)
            for (int j = 0; j < MATRIX; ++j)
                ma[i][j] = mc[i][j] / (1.0 + (mc[i][j] < 0 ? -mc[i][j] : mc[i][j]));
        sum = sum * 3u + bits_of_double(mc[r % MATRIX][(r * 7) % MATRIX]);
    }
    return sum;
}

/* --- singles: particles pulled towards a centre (reciprocal square root by Newton steps) --- */

#define PARTICLES 256
static float px[PARTICLES], py[PARTICLES], vx[PARTICLES], vy[PARTICLES];

static float inverse_sqrt(float x)
{
    float y = 1.0f;
    /* Scale into [0.25, 4) first so a few Newton steps converge. */
    float scale = 1.0f;
    while (x > 4.0f) {
        x *= 0.25f;
        scale *= 0.5f;
    }
    while (x < 0.25f) {
        x *= 4.0f;
        scale *= 2.0f;
    }
    for (int i = 0; i < 6; ++i)
        y = y * (1.5f - 0.5f * x * y * y);
    return y * scale;
}

static u32 particle_kernel(int rounds)
{
    for (int i = 0; i < PARTICLES; ++i) {
        px[i] = (float)((int)(next_random() % 2001u) - 1000) * 0.01f;
        py[i] = (float)((int)(next_random() % 2001u) - 1000) * 0.01f;
        vx[i] = 0.0f;
        vy[i] = 0.0f;
    }
    const float dt = 0.01f;
    for (int step = 0; step < rounds * 40; ++step) {
        for (int i = 0; i < PARTICLES; ++i) {
            float d2 = px[i] * px[i] + py[i] * py[i] + 0.01f;
            float inv = inverse_sqrt(d2);
            float pull = inv * inv * inv;
            vx[i] -= px[i] * pull * dt;
            vy[i] -= py[i] * pull * dt;
            px[i] += vx[i] * dt;
            py[i] += vy[i] * dt;
        }
    }
    u32 sum = 0;
    for (int i = 0; i < PARTICLES; ++i)
        sum = sum * 5u + (bits_of_float(px[i]) ^ bits_of_float(vy[i]));
    return sum;
}

/* --- a Mandelbrot set in doubles --- */

static u32 mandelbrot_kernel(int rounds)
{
    u32 sum = 0;
    const int size = 48;
    for (int r = 0; r < rounds; ++r) {
        double shift = (double)r / 256.0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                double cr = -2.0 + shift + 2.5 * x / size, ci = -1.25 + 2.5 * y / size;
                double zr = 0, zi = 0;
                int n = 0;
                while (n < 64 && zr * zr + zi * zi <= 4.0) {
                    double t = zr * zr - zi * zi + cr;
                    zi = 2.0 * zr * zi + ci;
                    zr = t;
                    ++n;
                }
                sum = sum * 17u + (u32)n;
            }
    }
    return sum;
}

/* KERNEL (1-8, in the order below) builds a program that runs that kernel alone, to time the kernels
   one by one; 0, the default, runs them all. */
#ifndef KERNEL
#define KERNEL 0
#endif
#define RUNS(number) (KERNEL == 0 || KERNEL == (number))

void guest_main(int gekko)
{
    (void)gekko;
    crc_init();
    if (RUNS(1))
        report("crc32", crc_kernel(ROUNDS * 4));
    if (RUNS(2))
        report("sort", sort_kernel(ROUNDS));
    if (RUNS(3))
        report("strings", string_kernel(ROUNDS));
    if (RUNS(4))
        report("machine", machine_kernel(ROUNDS));
    if (RUNS(5))
        report64("wide", wide_kernel(ROUNDS));
    if (RUNS(6))
        report("matrix", matrix_kernel(ROUNDS * 4));
    if (RUNS(7))
        report("particles", particle_kernel(ROUNDS));
    if (RUNS(8))
        report("mandelbrot", mandelbrot_kernel(ROUNDS * 2));
    report("random", next_random());
}
